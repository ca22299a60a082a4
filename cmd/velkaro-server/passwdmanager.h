#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velkaro-server/listener.h"

namespace velkaro::server {

// One listening port: the password its listener task was started with, and its socket.
struct PortListener {
  std::string password;
  std::shared_ptr<Listener> listener;
};

// Every port whose listener has started, so that a reload can tell new, changed and removed
// ports apart. Each operation holds the lock for one map operation only.
class PasswdManager {
public:
  // Replaces any record of the port; the replaced socket is left open.
  void add(const std::string &port, std::string password, std::shared_ptr<Listener> listener);
  std::optional<PortListener> get(const std::string &port) const;
  // Closes the port's socket, which ends its listener task, and forgets the port; connections
  // already accepted go on.
  void del(const std::string &port);

private:
  mutable std::mutex mutex_;
  std::map<std::string, PortListener> portListener_;
};

} // namespace velkaro::server
