#include "velkaro-server/reload.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "velkaro-server/portpassword.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/encrypt.h"
#include "velkaro/log.h"

namespace velkaro::server {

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

  auto newconfig = std::make_shared<Config>(std::move(*parsed));
  if (newconfig->Method.empty())
    newconfig->Method = "aes-256-cfb";
  // A method no port could make a cipher with would reset every new client of a changed port.
  if (Error unsupported = CheckCipherMethod(newconfig->Method))
    return refuse(unsupported);
  // A port that is no port number is a slip of the pen, and the rest of the file would close the
  // ports it was meant to keep.
  if (Error invalid = checkPorts(*newconfig))
    return refuse(invalid);
  // A file without ports changes nothing, so that the next reload still compares with the ports
  // served now. The port map is built before the record is published: once stored, listener
  // threads read it and it no longer changes.
  if (unifyPortPassword(*newconfig))
    return false;
  server.applyConfig(newconfig);
  server.ports().apply(*newconfig);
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
