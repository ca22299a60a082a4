#include "velkaro-server/reload.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "velkaro-server/reloadconfig.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

namespace {

// Brings the ports in line with the file, or tells why the file changes nothing.
Error reload(Server &server) {
  std::variant<Config, ReloadRefusal> read = readReloadConfig(server.configFile());
  if (auto *refusal = std::get_if<ReloadRefusal>(&read)) {
    if (!refusal->logLine.empty())
      log::Errorln(refusal->logLine);
    return Error(refusal->reason);
  }
  // The port map is complete before the record is published: once stored, the ports read it and
  // it no longer changes. It is current before the ports open, so that their ciphers take its
  // method.
  auto newconfig = std::make_shared<const Config>(std::move(std::get<Config>(read)));
  server.applyConfig(newconfig);
  server.ports().apply(*newconfig);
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
