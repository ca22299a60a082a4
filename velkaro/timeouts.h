#pragma once

#include <chrono>
#include <cstdint>

#include "velkaro/config.h"

namespace velkaro {

// A time-out of that many seconds; a count too large to represent saturates to zero, which
// means none, rather than wrapping round to a short or negative one. Negative counts are
// refused before they get here and also give none.
std::chrono::nanoseconds timeoutOf(std::int64_t seconds);

// The read time-out a connection made under settings arms its read deadlines from, and the time
// its client has to deliver its IV and whole request header (the read time-out unless the record
// gives its own); zero arms none. Each connection keeps the record it was made under, so a
// reload changes them for the connections that come after it.
std::chrono::nanoseconds readTimeoutOf(const Config &settings);
std::chrono::nanoseconds requestTimeoutOf(const Config &settings);

} // namespace velkaro
