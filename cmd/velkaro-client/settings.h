#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "velkaro-client/socks5.h"
#include "velkaro/config.h"
#include "velkaro/error.h"

namespace velkaro::client {

struct ServerSetting {
  std::string host; // an address or a name, without brackets
  std::uint16_t port = 0;
  std::string password;
};

// What the client runs with, from the merged configuration record.
struct Settings {
  asio::ip::tcp::endpoint local;
  std::string method;
  std::vector<ServerSetting> servers;     // in the order to try them
  std::optional<Credentials> credentials; // what applications must give; none: no authentication
  std::chrono::nanoseconds readTimeout{}; // of the handshake and the tunnels; 0: none
  std::chrono::seconds udpTimeout{60};    // an idle UDP association ends after it
};

// The servers come from "server_password" when it has entries, each [host:port, password];
// otherwise every address of "server" with "server_port" and "password". An empty method is
// "aes-256-cfb" and an empty local address 127.0.0.1. "local_username" and "local_password" come
// together, each of 1 to 255 bytes. The error says what is missing or
// wrong; the notice that "server_password" makes the single-server keys go unused is written
// to standard error here.
Result<Settings> clientSettings(const Config &config);

// A server's host:port, as SplitHostPort takes it.
Result<ServerSetting> splitServerAddress(std::string_view address);

} // namespace velkaro::client
