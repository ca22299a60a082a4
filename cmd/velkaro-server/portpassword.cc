/*
 * Reduces the two ways to name what is served, a port map or a lone server_port with its password,
 * to the map, and checks that those ports parse as port numbers.
 */
#include "velkaro-server/portpassword.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "velkaro/portnumber.h"

namespace velkaro::server {

Error unifyPortPassword(Config &config) {
  if (config.PortPassword.empty()) {
    if (config.ServerPort == 0 || config.Password.empty()) {
      fmt::print(stderr, "must specify both port and password\n");
      return Error(std::string("not enough options"));
    }
    config.PortPassword = {{std::to_string(config.ServerPort), config.Password}};
    return {};
  }
  if (!config.Password.empty() || config.ServerPort != 0)
    fmt::print(stderr, "given port_password, ignore server_port and password option\n");
  return {};
}

Error checkPorts(const Config &config) {
  for (const auto &[port, password] : config.PortPassword)
    if (Result<std::uint16_t> number = ParsePort(port); !number)
      return keyError("port_password", number.error().message());
  // Serves a record not yet unified: a map makes server_port unused, so it is checked only without
  // one, and 0 counts as not given.
  if (config.PortPassword.empty() && config.ServerPort != 0)
    if (Result<std::uint16_t> number = PortNumber(config.ServerPort); !number)
      return keyError("server_port", number.error().message());
  return {};
}

} // namespace velkaro::server
