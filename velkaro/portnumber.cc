/*
 * Turns text or a whole number into a port from 0 to 65535, or an error that quotes the input.
 */
#include "velkaro/portnumber.h"

#include <fmt/format.h>

namespace velkaro {

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    // Testing value before each digit keeps it from overflowing: "655360" reaches 65536 after five
    // digits and is refused at the sixth.
    if (c < '0' || c > '9' || value > 65535)
      return Error(fmt::format("invalid port {:?}", text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.empty() || value > 65535)
    return Error(fmt::format("invalid port {:?}", text));
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> PortNumber(std::int64_t value) {
  if (value < 0 || value > 65535)
    return Error(fmt::format("invalid port {}", value));
  return static_cast<std::uint16_t>(value);
}

} // namespace velkaro
