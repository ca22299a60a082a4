#include "velkaro-server/passwdmanager.h"

#include <utility>

namespace velkaro::server {

void PasswdManager::add(const std::string &port, std::string password,
                        std::shared_ptr<Listener> listener) {
  std::lock_guard lock(mutex_);
  portListener_.insert_or_assign(port, PortListener{std::move(password), std::move(listener)});
}

std::optional<PortListener> PasswdManager::get(const std::string &port) const {
  std::lock_guard lock(mutex_);
  auto it = portListener_.find(port);
  if (it == portListener_.end())
    return std::nullopt;
  return it->second;
}

void PasswdManager::del(const std::string &port) {
  std::optional<PortListener> pl = get(port);
  if (!pl)
    return;
  // Outside the lock: closing waits for the listener's own thread.
  pl->listener->Close();
  std::lock_guard lock(mutex_);
  portListener_.erase(port);
}

} // namespace velkaro::server
