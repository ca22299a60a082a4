#include "framing.h"

namespace velkaro::bench {
namespace {

// Plain TCP relays and the raw loopback runs: no IV, no header, no cipher.
class PlainFraming final : public Framing {
public:
  Error Open(std::vector<std::uint8_t> &) override { return {}; }
  void Seal(Bytes) override {}
  Result<Bytes> Unseal(Bytes wire) override { return wire; }
};

class PlainFramingMaker final : public FramingMaker {
public:
  std::unique_ptr<Framing> New() const override { return std::make_unique<PlainFraming>(); }
};

} // namespace

std::unique_ptr<FramingMaker> NewPlainFramingMaker() {
  return std::make_unique<PlainFramingMaker>();
}

} // namespace velkaro::bench
