#pragma once

#include <cstdint>
#include <string_view>

#include "velkaro/error.h"

namespace velkaro {

// A port as the configuration and the command line write it: decimal digits, or a whole number,
// from 0 to 65535. To listen, 0 asks the system for a free port; where a peer is named, 0 is no
// port, and its caller refuses it. The error is "invalid port" with the text or number given.
Result<std::uint16_t> ParsePort(std::string_view text);
Result<std::uint16_t> PortNumber(std::int64_t value);

} // namespace velkaro
