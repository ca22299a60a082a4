/*
 * Formats the version line through stdio and flushes it.
 */
#include "velkaro/util.h"

#include <cstdio>

namespace velkaro {

void PrintVersion() {
  // A string_view promises no terminator, so the precision bounds the read.
  std::printf("%s %.*s\n", "velkarod version", static_cast<int>(version.size()), version.data());
  std::fflush(stdout);
}

} // namespace velkaro
