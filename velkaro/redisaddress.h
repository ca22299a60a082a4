#pragma once

#include <string>
#include <string_view>

#include "velkaro/error.h"

namespace velkaro {

// A Redis server's address: "host:port" with a numeric IP address, as the client library would
// resolve a name on the thread that connects, blocking it; or "unix:/path".
struct RedisAddress {
  std::string text; // as written: the node's name in the metrics and in the choice of node
  std::string host; // empty for a unix socket
  int port = 0;
  std::string path;
};

Result<RedisAddress> ParseRedisAddress(std::string_view text);

} // namespace velkaro
