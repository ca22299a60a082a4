/*
 * Turns the merged configuration record into checked Settings, stopping at the first problem and
 * returning it as an Error. The cipher method is settled first, then the servers, the local
 * endpoint and the credentials. Messages name the offending key or value, so the caller only has
 * to print them.
 */
#include "velkaro-client/settings.h"

#include <cstdio>

#include <fmt/format.h>

#include "velkaro/addr.h"
#include "velkaro/encrypt.h"
#include "velkaro/portnumber.h"
#include "velkaro/timeouts.h"

namespace velkaro::client {
namespace {

// A server's or the local port: 0 names none.
Result<std::uint16_t> portNumber(std::int64_t value, std::string_view what) {
  Result<std::uint16_t> port = PortNumber(value);
  // The message prints the 64-bit value as configured, not one narrowed to 16 bits.
  if (!port || *port == 0)
    return Error(fmt::format("invalid {} {}", what, value));
  return port;
}

// "[::1]" as written in a list of addresses means the address ::1.
std::string_view unbracketed(std::string_view host) {
  // The size test leaves "[]" as it is, so stripping brackets never yields an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

} // namespace

Result<ServerSetting> splitServerAddress(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split)
    return Error(fmt::format("invalid server address {:?}: want host:port", address));
  return ServerSetting{std::move(split->host), split->port, {}};
}

Result<Settings> clientSettings(const Config &config) {
  Settings settings;
  settings.readTimeout = timeoutOf(config.Timeout);
  settings.method = config.Method.empty() ? "aes-256-cfb" : config.Method;
  if (Error err = CheckCipherMethod(settings.method))
    return err;

  if (!config.ServerPassword.empty()) {
    if (!config.Server.is_null() || config.ServerPort != 0 || !config.Password.empty())
      fmt::print(stderr, "given server_password, ignore server, server_port and password option\n");
    for (std::size_t i = 0; i < config.ServerPassword.size(); ++i) {
      const std::vector<std::string> &entry = config.ServerPassword[i];
      // Entries are counted from 1 in the message, so a bad one at index 0 is reported as entry 1.
      if (entry.size() != 2)
        return Error(
            fmt::format(R"(server_password entry {}: want ["host:port", "password"])", i + 1));
      Result<ServerSetting> server = splitServerAddress(entry[0]);
      if (!server)
        return server.error();
      server->password = entry[1];
      settings.servers.push_back(std::move(*server));
    }
  } else {
    Result<std::vector<std::string>> addresses = config.GetServerArray();
    if (!addresses)
      return addresses.error();
    // A port of 0 counts as not given, so it gets this message rather than "invalid server port 0"
    // from portNumber. The local port below is handled the same way.
    if (addresses->empty() || config.ServerPort == 0 || config.Password.empty())
      return Error(std::string("must specify server address, server port and password"));
    Result<std::uint16_t> port = portNumber(config.ServerPort, "server port");
    if (!port)
      return port.error();
    // All addresses share the one port and password; brackets go because ServerSetting keeps its
    // host without them.
    for (const std::string &address : *addresses)
      settings.servers.push_back({std::string(unbracketed(address)), *port, config.Password});
  }

  if (config.LocalPort == 0)
    return Error(std::string("must specify local port"));
  Result<std::uint16_t> localPort = portNumber(config.LocalPort, "local port");
  if (!localPort)
    return localPort.error();
  const std::string localAddress =
      config.LocalAddress.empty() ? std::string("127.0.0.1") : config.LocalAddress;
  asio::error_code ec;
  // This overload reports bad text through ec instead of throwing. It parses literals and resolves
  // nothing, so a name such as "localhost" is refused.
  const asio::ip::address address = asio::ip::make_address(localAddress, ec);
  if (ec)
    return Error(fmt::format("invalid local address {:?}", localAddress));
  settings.local = {address, *localPort};

  // The two tests differ exactly when one key is set and the other is not. With both empty,
  // credentials stay unset, which means no authentication.
  if (config.LocalUsername.empty() != config.LocalPassword.empty())
    return Error(
        std::string(R"(keys "local_username" and "local_password": give both or neither)"));
  // RFC 1929 gives each one byte of length.
  for (const auto &[key, value] : {std::pair{"local_username", &config.LocalUsername},
                                   std::pair{"local_password", &config.LocalPassword}})
    if (value->size() > 255)
      return Error(fmt::format(R"(key "{}": at most 255 bytes)", key));
  // Testing the username is enough: the check above has made sure the password is then present
  // too.
  if (!config.LocalUsername.empty())
    settings.credentials = Credentials{config.LocalUsername, config.LocalPassword};
  settings.udpTimeout = std::chrono::seconds(config.UdpTimeout);
  return settings;
}

} // namespace velkaro::client
