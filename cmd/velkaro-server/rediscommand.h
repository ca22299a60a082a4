#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkaro::server {

// A Redis command in the protocol's own form, written as its arguments come: hiredis's
// formatting, an allocation and a printf-like pass per argument, cost more instructions than the
// rest of a connection.
class RedisCommand {
public:
  RedisCommand &Arg(std::string_view arg);
  RedisCommand &Arg(std::uint64_t number);
  // The command as it goes on the wire: the count of its arguments, then each with its length.
  std::string Formatted() &&;

private:
  std::string args_;
  std::size_t count_ = 0;
};

} // namespace velkaro::server
