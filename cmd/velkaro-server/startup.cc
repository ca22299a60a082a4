#include "velkaro-server/startup.h"

#include "velkaro/util.h"

namespace velkaro::server {

int Main(int, char **) {
  PrintVersion();
  return 0;
}

} // namespace velkaro::server
