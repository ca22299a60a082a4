#include "velkaro/util.h"

#include <cstdio>

namespace velkaro {

void PrintVersion() {
  const char version[] = "1.1.4";
  std::printf("%s %s\n", "velkarod version", version);
  std::fflush(stdout);
}

} // namespace velkaro
