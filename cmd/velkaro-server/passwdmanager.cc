/*
 * Keeps a record of each open port in a map under one mutex. Both del and closeAll close sockets
 * with the lock released, one on a copy, the other on the swapped-out map, so a slow close holds
 * up no other caller.
 */
#include "velkaro-server/passwdmanager.h"

#include <utility>

namespace velkaro::server {

void PortListener::Close() const {
  if (listener != nullptr)
    listener->Close();
  if (udp != nullptr)
    udp->Close();
}

void PasswdManager::add(const std::string &port, std::string password,
                        std::shared_ptr<Listener> listener, std::shared_ptr<UdpPort> udp,
                        PortMode mode) {
  std::lock_guard lock(mutex_);
  portListener_.insert_or_assign(
      port, PortListener{std::move(password), std::move(listener), std::move(udp), mode});
}

std::optional<PortListener> PasswdManager::get(const std::string &port) const {
  std::lock_guard lock(mutex_);
  auto it = portListener_.find(port);
  if (it == portListener_.end())
    return std::nullopt;
  // The copy shares ownership of both sides, so they outlive an erase by another thread.
  return it->second;
}

void PasswdManager::del(const std::string &port) {
  std::optional<PortListener> pl = get(port);
  if (!pl)
    return;
  // Outside the lock: closing waits for the listener's own thread.
  pl->Close();
  std::lock_guard lock(mutex_);
  // Erased last, so get still finds the port while it is closing.
  portListener_.erase(port);
}

void PasswdManager::closeAll() {
  std::map<std::string, PortListener> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(portListener_);
  }
  for (auto &[port, pl] : all)
    pl.Close();
}

} // namespace velkaro::server
