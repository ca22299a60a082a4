#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velkaro-server/listener.h"
#include "velkaro-server/udpport.h"
#include "velkaro/config.h"

namespace velkaro::server {

// One listening port: the password and mode it was opened with, its listening socket when it
// carries TCP and its UDP side when it carries datagrams.
struct PortListener {
  std::string password;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<UdpPort> udp;
  PortMode mode = PortMode::tcp_only;

  // Closes the sockets of both sides; returns once the port is free.
  void Close() const;
};

// Every port whose listener has started, so that a reload can tell new, changed and removed
// ports apart. Each operation holds the lock for one map operation only.
class PasswdManager {
public:
  // Replaces any record of the port; the replaced socket is left open.
  void add(const std::string &port, std::string password, std::shared_ptr<Listener> listener,
           std::shared_ptr<UdpPort> udp = nullptr, PortMode mode = PortMode::tcp_only);
  std::optional<PortListener> get(const std::string &port) const;
  // Closes the port's socket, which ends its listener task, and forgets the port; connections
  // already accepted go on.
  void del(const std::string &port);
  // Closes every port and forgets them all, for a stop that lets open connections finish.
  void closeAll();

private:
  mutable std::mutex mutex_;
  std::map<std::string, PortListener> portListener_;
};

} // namespace velkaro::server
