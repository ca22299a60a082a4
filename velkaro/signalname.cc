/*
 * Maps three signal numbers to string literals, which the caller must not free.
 */
#include "velkaro/signalname.h"

#include <csignal>

namespace velkaro {

const char *SignalName(int signo) {
  switch (signo) {
  case SIGINT:
    return "interrupt";
  case SIGTERM:
    return "terminated";
  case SIGHUP:
    return "hangup";
  }
  return "unknown signal";
}

} // namespace velkaro
