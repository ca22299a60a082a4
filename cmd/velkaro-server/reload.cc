#include "velkaro-server/reload.h"

#include <chrono>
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
#include "velkaro/encrypt.h"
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
  // A port that could not be bound again is forgotten, so that the next reload opens it anew
  // whatever its password then.
  if (!run(port, password))
    passwdManager.del(port);
}

namespace {

void reload() {
  // ParseConfig sets the time-outs from the file once it has read and decoded it; a file that is
  // then turned down must leave them as they were.
  const std::chrono::nanoseconds previousRead = readTimeout.load();
  const std::chrono::nanoseconds previousRequest = requestTimeout.load();
  auto keepTimeouts = [&] {
    readTimeout.store(previousRead);
    requestTimeout.store(previousRequest);
  };
  auto refuse = [&](const Error &why) {
    log::Printf("error parsing config file {} to update password: {}\n", configFile, why);
    keepTimeouts();
  };
  Result<Config> parsed = ParseConfig(configFile);
  if (!parsed)
    return refuse(parsed.error());

  std::shared_ptr<const Config> oldconfig = config.load();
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
    return keepTimeouts();
  std::map<std::string, std::string> gone = oldconfig->PortPassword;
  config.store(newconfig);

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
