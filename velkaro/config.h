#pragma once

#include <atomic>
#include <chrono>

namespace velkaro {

// The library-wide read time-out; zero arms no read deadline. Written by the main task while
// every connection reads it, so it is one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

} // namespace velkaro
