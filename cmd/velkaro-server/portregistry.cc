/*
 * Keeps the map of ports in step with the configuration. Start-up and reload both go through open,
 * which puts the new port in the map before it tries to listen, so a port that fails stays there
 * in its failed state and the next apply tries it again. apply strikes each configured port from a
 * copy of the map and removes what is left over.
 */
#include "velkaro-server/portregistry.h"

#include <utility>

#include "velkaro/log.h"

namespace velkaro::server {

bool PortRegistry::start(const Config &settings) {
  // Ports opened before the one that fails stay open and in the map.
  for (const auto &[port, password] : settings.PortPassword)
    if (!open(port, password, settings))
      return false;
  return true;
}

void PortRegistry::apply(const Config &next) {
  std::map<std::string, std::shared_ptr<Port>> gone = ports_;
  for (const auto &[port, password] : next.PortPassword) {
    gone.erase(port);
    const std::shared_ptr<Port> current = find(port);
    if (current == nullptr || current->state() != Port::State::serving) {
      log::Printf("new port {} added\n", port);
    } else if (current->password() == password && current->mode() == next.Mode) {
      continue;
    } else {
      log::Printf("closing port {} to update password\n", port);
      // Must come before open: Close returns once the sockets are closed, which frees the number
      // for the new port to bind.
      current->Close();
    }
    // A port that could not be bound is dropped from the metrics; the next reload opens it
    // anew whatever its password then.
    if (!open(port, password, next))
      services_.metrics.drop(port);
  }
  // A port whose bind failed was never open: it is forgotten, not said to close.
  for (const auto &[port, closing] : gone) {
    if (closing->state() != Port::State::failed)
      log::Printf("closing port {} as it's deleted\n", port);
    remove(port);
  }
}

void PortRegistry::closeAll() {
  for (auto &[port, open] : ports_)
    open->Close();
  ports_.clear();
}

std::shared_ptr<Port> PortRegistry::find(const std::string &port) const {
  auto it = ports_.find(port);
  return it != ports_.end() ? it->second : nullptr;
}

bool PortRegistry::open(const std::string &port, const std::string &password,
                        const Config &settings) {
  auto opened = std::make_shared<Port>(services_, port, password, settings.Mode);
  ports_.insert_or_assign(port, opened);
  const bool listening = opened->Open({settings.ListenAddress, settings.ReusePort});
  services_.metrics.setPortUp(port, listening);
  return listening;
}

void PortRegistry::remove(const std::string &port) {
  if (auto it = ports_.find(port); it != ports_.end()) {
    it->second->Close();
    // The port text is read again after this erase, so callers must not pass a reference to the
    // key inside ports_; apply passes the key of its copy.
    ports_.erase(it);
  }
  services_.metrics.drop(port);
  services_.metrics.forgetPortUp(port);
}

} // namespace velkaro::server
