#include "velkaro-server/reloadconfig.h"

#include <fmt/format.h>

#include "velkaro-server/listener.h"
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
  if (unifyPortPassword(config))
    return ReloadRefusal{"must specify both port and password", {}};
  // A port that is no number could never listen; the whole file is refused rather than half of it
  // applied.
  for (const auto &[port, password] : config.PortPassword)
    if (Result<unsigned short> number = parsePort(port); !number)
      return refuse(number.error());
  return config;
}

} // namespace velkaro::server
