/*
 * Moves the caller into namespaces of its own and replaces system files there by bind mounts.
 * unshare acts on the calling thread, so call these before starting other threads that should
 * share the result.
 */
#include "support/netns.h"

#include <cstdio>
#include <fstream>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkaro::test {

bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0)
    return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A new network namespace starts with its loopback down.
  ifreq loopback{};
  std::snprintf(loopback.ifr_name, sizeof loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  ::close(fd);
  return up;
}

bool EnterOwnMountNamespace() {
  // Without the recursive MS_PRIVATE, later mounts could propagate back to the namespace this one
  // was copied from.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool BindOver(const std::filesystem::path &systemFile, const std::filesystem::path &scratch,
              const std::string &text) {
  // The temporary stream closes at the end of the condition, so text is flushed before the mount.
  if (!(std::ofstream(scratch, std::ios::trunc) << text))
    return false;
  return ::mount(scratch.c_str(), systemFile.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

} // namespace velkaro::test
