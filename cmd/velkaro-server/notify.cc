#include "velkaro-server/notify.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <string>

#include <systemd/sd-daemon.h>

namespace velkaro::server {

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyReloading() {
  // The manager takes a reload as begun at this point of its own monotonic clock.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t micros = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%" PRIu64, micros);
}

void notifyReloaded(const Error &failure) {
  if (!failure) {
    sd_notify(0, "READY=1\nSTATUS=");
    return;
  }
  // The status is one line of the notification.
  std::string reason = failure.message();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  const std::string message = "READY=1\nSTATUS=reload failed: " + reason;
  sd_notify(0, message.c_str());
}

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

} // namespace velkaro::server
