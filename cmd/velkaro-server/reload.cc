#include "velkaro-server/reload.h"

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "velkaro-server/listener.h"
#include "velkaro-server/portpassword.h"
#include "velkaro-server/serve.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

bool updatePortPasswd(Server &server, const std::string &port, const std::string &password) {
  std::optional<PortListener> pl = server.passwdManager().get(port);
  if (!pl) {
    log::Printf("new port {} added\n", port);
    return run(server, port, password);
  }
  if (pl->password == password)
    return true;
  log::Printf("closing port {} to update password\n", port);
  // Close returns once the socket is closed, so the port can be bound again at once; the new
  // listener's registration then replaces the old record.
  pl->listener->Close();
  return run(server, port, password);
}

namespace {

void reload(Server &server) {
  Result<Config> parsed = ParseConfig(server.configFile());
  if (!parsed) {
    log::Printf("error parsing config file {} to update password: {}\n", server.configFile(),
                parsed.error());
    return;
  }

  std::shared_ptr<const Config> oldconfig = server.config();
  auto newconfig = std::make_shared<Config>(std::move(*parsed));
  if (newconfig->Method.empty())
    newconfig->Method = "aes-256-cfb";
  // The port map is built before the record is published: once stored, listener threads read it
  // and it no longer changes. The record and its time-outs become current even when it names no
  // port.
  Error unified = unifyPortPassword(*newconfig);
  std::map<std::string, std::string> gone = oldconfig->PortPassword;
  server.applyConfig(newconfig);
  if (unified)
    return;

  for (const auto &[port, password] : newconfig->PortPassword) {
    if (!updatePortPasswd(server, port, password))
      endProcess(1);
    gone.erase(port);
  }
  for (const auto &[port, password] : gone) {
    log::Printf("closing port {} as it's deleted\n", port);
    server.passwdManager().del(port);
  }
  log::Println("password updated");
}

} // namespace

void updatePasswd(Server &server) {
  log::Println("updating password");
  // Nothing in a reload may end a daemon: running out of memory is a failed reload.
  auto failed = [&](std::string_view why) {
    log::Printf("error parsing config file {} to update password: {}\n", server.configFile(), why);
  };
  try {
    reload(server);
  } catch (const std::bad_alloc &) {
    failed("out of memory");
  } catch (const std::exception &e) {
    failed(e.what());
  }
}

} // namespace velkaro::server
