/* Stands in for a program the engine starts (FFmpeg, given as its path
 * override): it copies the SigBlk and SigIgn lines of its own
 * /proc/self/status into the file SIGNAL_STATE_FILE names, then execs the
 * program SIGNAL_STATE_EXEC names with the same arguments. A running
 * program's mask shows its own threads' start-up moments (the C library
 * blocks every signal around each clone); this is the state the child was
 * handed, read before it starts a thread or changes a disposition. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int record_state(const char* out_path) {
  FILE* in = fopen("/proc/self/status", "re");
  if (!in) return -1;
  const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    fclose(in);
    return -1;
  }
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, in)) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) {
      const size_t n = strlen(line);
      if (write(out, line, n) != (ssize_t)n) break;
      ++found;
    }
  }
  fclose(in);
  return close(out) == 0 && found == 2 ? 0 : -1;
}

int main(int argc, char** argv) {
  (void)argc;
  const char* out_path = getenv("SIGNAL_STATE_FILE");
  const char* program = getenv("SIGNAL_STATE_EXEC");
  if (!out_path || !program || program[0] != '/') {
    fputs("signal_state_standin: SIGNAL_STATE_FILE and an absolute SIGNAL_STATE_EXEC are needed\n", stderr);
    return 125;
  }
  if (record_state(out_path) != 0) {
    perror("signal_state_standin: recording the signal state");
    return 125;
  }
  execv(program, argv);
  perror("signal_state_standin: exec");
  return 126;
}
