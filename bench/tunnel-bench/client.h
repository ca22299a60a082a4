#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <netinet/in.h>

namespace velkaro::bench {

// refused: connections that the server closes after their request, each counted at its close
// and made anew, such as those to names that never resolve.
enum class Test { down, up, rr, connrate, idle, refused };
inline constexpr std::array<std::string_view, 6> testNames = {"down",     "up",   "rr",
                                                              "connrate", "idle", "refused"};

struct ClientOptions {
  Test test = Test::down;
  sockaddr_in to{};   // the tunnel server, the plain relay or the destination itself
  bool plain = false; // no IV, no header, no cipher
  bool socks = false; // to is a SOCKS5 proxy: a CONNECT to destination, then plain payload
  std::string method = "aes-256-cfb";
  std::string password;
  sockaddr_in destination{}; // what the request header or CONNECT names
  std::string name;          // a name the header gives instead, with destination's port; "{}" in it
                             // becomes the connection's number, so that every connection asks anew
  sockaddr_in stats{};       // up: where the destinations tell what the sinks received
  int conns = 1;             // connections; for connrate the workers, for idle the tunnels
  int threads = 1;
  double seconds = 3;    // the measured window
  double warmup = 0.5;   // before the window: connecting and reaching a steady rate
  std::size_t size = 64; // rr, connrate and idle: bytes per request
  double hold = 0;       // idle: seconds to keep the tunnels; 0 keeps them until stdin closes
  int watch = 0;         // the relay's PID: its CPU in the window is reported; 0 for none
};

// Runs one test and prints its result as one JSON line; idle prints a "ready" line first, once
// every tunnel has made its round trip. Returns the exit status: 1 when any check failed.
int RunClient(const ClientOptions &options);

} // namespace velkaro::bench
