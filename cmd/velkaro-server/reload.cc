#include "velkaro-server/reload.h"

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "velkaro-server/globals.h"
#include "velkaro-server/listener.h"
#include "velkaro-server/passwdmanager.h"
#include "velkaro-server/portpassword.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

void updatePortPasswd(const std::string &port, const std::string &password) {
  std::optional<PortListener> pl = passwdManager.get(port);
  if (!pl) {
    log::Printf("new port {} added\n", port);
    run(port, password);
    return;
  }
  if (pl->password == password)
    return;
  log::Printf("closing port {} to update password\n", port);
  // Close returns once the socket is closed, so the port can be bound again at once; the new
  // listener's registration then replaces the old record.
  pl->listener->Close();
  run(port, password);
}

namespace {

void reload() {
  // ParseConfig sets the time-outs from the file once it has read and decoded it, and leaves
  // them alone otherwise.
  Result<Config> parsed = ParseConfig(configFile);
  if (!parsed) {
    log::Printf("error parsing config file {} to update password: {}\n", configFile,
                parsed.error());
    return;
  }

  std::shared_ptr<const Config> oldconfig = config.load();
  auto newconfig = std::make_shared<Config>(std::move(*parsed));
  if (newconfig->Method.empty())
    newconfig->Method = "aes-256-cfb";
  // The port map is built before the record is published: once stored, listener threads read it
  // and it no longer changes. The record becomes current even when it names no port.
  Error unified = unifyPortPassword(*newconfig);
  std::map<std::string, std::string> gone = oldconfig->PortPassword;
  config.store(newconfig);
  if (unified)
    return;

  for (const auto &[port, password] : newconfig->PortPassword) {
    updatePortPasswd(port, password);
    gone.erase(port);
  }
  for (const auto &[port, password] : gone) {
    log::Printf("closing port {} as it's deleted\n", port);
    passwdManager.del(port);
  }
  log::Println("password updated");
}

} // namespace

void updatePasswd() {
  log::Println("updating password");
  // Nothing in a reload may end a daemon: running out of memory is a failed reload.
  auto failed = [](std::string_view why) {
    log::Printf("error parsing config file {} to update password: {}\n", configFile, why);
  };
  try {
    reload();
  } catch (const std::bad_alloc &) {
    failed("out of memory");
  } catch (const std::exception &e) {
    failed(e.what());
  }
}

} // namespace velkaro::server
