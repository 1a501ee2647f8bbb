/* A name lookup stand-in for tests that run the real program: preloaded
 * (LD_PRELOAD), it answers getaddrinfo() for one name from the variable
 * LOOKUP_STANDIN, "name=address/port,address/port,...", in that order, each
 * entry with its own port (so several "addresses" of a name can be told
 * apart on 127.0.0.1 and ::1 alone), and asks no resolver. Any other name
 * goes to the C library. Entries of the family asked for only; the
 * requested service is not looked at. Written in C so that the program's
 * own C++ runtime is all it loads beside its own. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#define MAX_ENTRIES 64

struct entry {
  struct sockaddr_storage addr;
  socklen_t len;
};

static char standin_name[256];
static struct entry entries[MAX_ENTRIES];
static int entry_count;

static int parse_entry(const char* text, size_t n, struct entry* out) {
  char buf[128];
  if (n == 0 || n >= sizeof buf) return 0;
  memcpy(buf, text, n);
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (!slash) return 0;
  *slash = '\0';
  const long port = strtol(slash + 1, NULL, 10);
  if (port <= 0 || port > 65535) return 0;
  memset(out, 0, sizeof *out);
  struct sockaddr_in* v4 = (struct sockaddr_in*)&out->addr;
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)&out->addr;
  if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((unsigned short)port);
    out->len = sizeof *v4;
    return 1;
  }
  if (inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((unsigned short)port);
    out->len = sizeof *v6;
    return 1;
  }
  return 0;
}

/* Read once, before the program's threads start. */
__attribute__((constructor)) static void load_standin(void) {
  const char* spec = getenv("LOOKUP_STANDIN");
  if (!spec) return;
  const char* eq = strchr(spec, '=');
  if (!eq || eq == spec || (size_t)(eq - spec) >= sizeof standin_name) return;
  memcpy(standin_name, spec, (size_t)(eq - spec));
  for (const char* p = eq + 1; *p && entry_count < MAX_ENTRIES;) {
    const char* end = strchr(p, ',');
    const size_t n = end ? (size_t)(end - p) : strlen(p);
    if (parse_entry(p, n, &entries[entry_count])) ++entry_count;
    p += n + (end ? 1 : 0);
  }
}

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

/* Each answer is one block holding its address, as the C library's own, so
 * that its freeaddrinfo() frees it. */
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (!node || entry_count == 0 || strcasecmp(node, standin_name) != 0) {
    getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return next ? next(node, service, hints, res) : EAI_FAIL;
  }
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  struct addrinfo* head = NULL;
  struct addrinfo** tail = &head;
  for (int i = 0; i < entry_count; ++i) {
    const int entry_family = entries[i].addr.ss_family;
    if (family != AF_UNSPEC && family != entry_family) continue;
    struct addrinfo* ai = calloc(1, sizeof(struct addrinfo) + sizeof(struct sockaddr_storage));
    if (!ai) {
      freeaddrinfo(head);
      return EAI_MEMORY;
    }
    ai->ai_family = entry_family;
    ai->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_protocol = IPPROTO_TCP;
    ai->ai_addrlen = entries[i].len;
    ai->ai_addr = (struct sockaddr*)(ai + 1);
    memcpy(ai->ai_addr, &entries[i].addr, entries[i].len);
    *tail = ai;
    tail = &ai->ai_next;
  }
  if (!head) return EAI_NONAME;
  *res = head;
  return 0;
}
