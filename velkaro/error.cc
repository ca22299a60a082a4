/*
 * Gives the errc codes an error category of their own, so that they travel as std::error_code and
 * still yield their text.
 */
#include "velkaro/error.h"

namespace velkaro {
namespace {

class VelkaroCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "velkaro"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
    case errc::eof:
      return "EOF";
    case errc::unexpected_eof:
      return "unexpected EOF";
    case errc::timeout:
      return "i/o timeout";
    case errc::repeated_iv:
      return "repeated IV";
    case errc::destination_not_allowed:
      return "destination not allowed";
    case errc::addr_type:
      return "addr type not supported";
    case errc::proxy_header:
      return "invalid PROXY header";
    case errc::replay_unavailable:
      return "replay memory unavailable";
    }
    // Reached for values outside errc, such as 0.
    return "unknown error";
  }
};

} // namespace

const std::error_category &velkaro_category() {
  // Categories compare by address, so codes match only because all of them use this one object.
  static const VelkaroCategory category;
  return category;
}

} // namespace velkaro
