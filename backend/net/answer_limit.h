#pragma once
// How much of an answer body from outside is read.
#include <cstddef>

namespace tirsano::net {

// Every answer body from outside is read up to this many bytes; a longer
// one fails its request. The cloud's answers are a few KiB; at this bound
// the parse of the worst answer still takes a fraction of a second and a few
// tens of MiB, so it stays within the request's time.
inline constexpr std::size_t MAX_ANSWER_BODY_BYTES = 2 * 1024 * 1024;

}  // namespace tirsano::net
