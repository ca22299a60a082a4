#include "velkaro-server/portpassword.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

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

} // namespace velkaro::server
