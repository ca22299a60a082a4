#include "velkaro-server/reloadconfig.h"

#include <fmt/format.h>

#include "velkaro-server/portpassword.h"
#include "velkaro/encrypt.h"

namespace velkaro::server {

std::variant<Config, ReloadRefusal> readReloadConfig(const std::string &path) {
  auto refuse = [&](const Error &why) {
    return ReloadRefusal{
        why.message(),
        fmt::format("error parsing config file {} to update password: {}", path, why)};
  };
  Result<Config> parsed = ParseConfig(path);
  if (!parsed)
    return refuse(parsed.error());
  Config config = std::move(*parsed);
  if (config.Method.empty())
    config.Method = "aes-256-cfb";
  // A method no port could make a cipher with would reset every new client of a changed port.
  if (Error unsupported = CheckCipherMethod(config.Method))
    return refuse(unsupported);
  // A port that is no port number is a slip of the pen, and the rest of the file would close the
  // ports it was meant to keep.
  if (Error invalid = checkPorts(config))
    return refuse(invalid);
  // A file without ports changes nothing, so that the next reload still compares with the ports
  // served now.
  if (unifyPortPassword(config))
    return ReloadRefusal{"must specify both port and password", {}};
  return config;
}

} // namespace velkaro::server
