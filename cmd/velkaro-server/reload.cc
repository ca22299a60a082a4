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
#include "velkaro/encrypt.h"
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

// Whether the ports are now in line with the file.
bool reload(Server &server) {
  auto refuse = [&](const Error &why) {
    log::Printf("error parsing config file {} to update password: {}\n", server.configFile(), why);
    return false;
  };
  Result<Config> parsed = ParseConfig(server.configFile());
  if (!parsed)
    return refuse(parsed.error());

  std::shared_ptr<const Config> oldconfig = server.config();
  auto newconfig = std::make_shared<Config>(std::move(*parsed));
  if (newconfig->Method.empty())
    newconfig->Method = "aes-256-cfb";
  // A method no port could make a cipher with would reset every new client of a changed port.
  if (Error unsupported = CheckCipherMethod(newconfig->Method))
    return refuse(unsupported);
  // A file without ports changes nothing, so that the next reload still compares with the ports
  // served now. The port map is built before the record is published: once stored, listener
  // threads read it and it no longer changes.
  if (unifyPortPassword(*newconfig))
    return false;
  std::map<std::string, std::string> gone = oldconfig->PortPassword;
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
  return true;
}

} // namespace

void updatePasswd(Server &server) {
  log::Println("updating password");
  // Nothing in a reload may end a daemon: running out of memory is a failed reload.
  auto failed = [&](std::string_view why) {
    log::Printf("error parsing config file {} to update password: {}\n", server.configFile(), why);
  };
  bool ok = false;
  try {
    ok = reload(server);
  } catch (const std::bad_alloc &) {
    failed("out of memory");
  } catch (const std::exception &e) {
    failed(e.what());
  }
  server.metrics().countReload(ok);
}

} // namespace velkaro::server
