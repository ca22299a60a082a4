#include "velkaro-server/reload.h"

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "velkaro-server/listener.h"
#include "velkaro-server/reloadconfig.h"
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
  if (pl->password == password && pl->mode == server.config()->Mode)
    return true;
  log::Printf("closing port {} to update password\n", port);
  // Close returns once the socket is closed, so the port can be bound again at once; the new
  // listener's registration then replaces the old record.
  pl->Close();
  if (run(server, port, password))
    return true;
  // A port that could not be bound again is forgotten, so that the next reload opens it anew
  // whatever its password then.
  server.passwdManager().del(port);
  server.metrics().drop(port);
  return false;
}

namespace {

// Brings the ports in line with the file, or tells why the file changes nothing.
Error reload(Server &server) {
  std::variant<Config, ReloadRefusal> read = readReloadConfig(server.configFile());
  if (auto *refusal = std::get_if<ReloadRefusal>(&read)) {
    if (!refusal->logLine.empty())
      log::Errorln(refusal->logLine);
    return Error(refusal->reason);
  }
  // The port map is complete before the record is published: once stored, listener threads read
  // it and it no longer changes.
  auto newconfig = std::make_shared<const Config>(std::move(std::get<Config>(read)));
  std::map<std::string, std::string> gone = server.config()->PortPassword;
  server.applyConfig(newconfig);

  // A port that cannot be opened is logged by run; every other port goes on serving.
  for (const auto &[port, password] : newconfig->PortPassword) {
    updatePortPasswd(server, port, password);
    gone.erase(port);
  }
  for (const auto &[port, password] : gone) {
    log::Printf("closing port {} as it's deleted\n", port);
    server.passwdManager().del(port);
    server.metrics().drop(port);
  }
  log::Println("password updated");
  return {};
}

} // namespace

Error updatePasswd(Server &server) {
  log::Println("updating password");
  // Nothing in a reload may end a daemon: running out of memory is a failed reload.
  auto failed = [&](std::string_view why) {
    log::Errorf("error parsing config file {} to update password: {}\n", server.configFile(), why);
    return Error(std::string(why));
  };
  Error failure;
  try {
    failure = reload(server);
  } catch (const std::bad_alloc &) {
    failure = failed("out of memory");
  } catch (const std::exception &e) {
    failure = failed(e.what());
  }
  server.metrics().countReload(!failure);
  return failure;
}

} // namespace velkaro::server
