#include "common/json_object_map.h"

#include <chrono>
#include <cstring>
#include <random>

namespace tirsano::common {
namespace {

// SipHash-1-3: keys in the index come from peers, and a hash whose key they
// do not know is one they cannot make collide.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

SipKey draw_key() {
  std::uint64_t words[2] = {0, 0};
  try {
    std::random_device device;
    for (auto& word : words) word = (std::uint64_t{device()} << 32) | device();
  } catch (const std::exception&) {
    // No random source: still unknown to a peer in advance.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[0] = now ^ reinterpret_cast<std::uintptr_t>(&words);
    words[1] = ~now;
  }
  return {words[0], words[1]};
}

const SipKey& process_key() {
  static const SipKey key = draw_key();
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(std::string_view text, const SipKey& key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
             key.k1 ^ 0x7465646279746573ull};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + static_cast<std::size_t>(b)];
    s.absorb(m);
  }
  std::uint64_t last = std::uint64_t{text.size() & 0xff} << 56;
  for (std::size_t i = text.size(); i-- > whole;) last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t json_key_hash(std::string_view key) noexcept { return siphash13(key, process_key()); }

}  // namespace tirsano::common
