#include <algorithm>
#include <array>
#include <cstring>

#include "framing.h"

namespace velkaro::bench {
namespace {

// The greeting offering "no authentication" and a CONNECT to an IPv4 destination, sent in one
// go with the first payload: the proxy's two replies then come back ahead of the answers.
using Opening = std::array<std::uint8_t, 3 + 10>;
constexpr std::array<std::uint8_t, 2 + 4> expectedReplies = {5, 0, 5, 0, 0, 1};
constexpr std::size_t repliesLen = 2 + 10;

Opening MakeOpening(const sockaddr_in &destination) {
  Opening opening{5, 1, 0, 5, 1, 0, 1};
  // sin_addr and sin_port are already in network order, which is SOCKS5's order too.
  std::memcpy(opening.data() + 7, &destination.sin_addr, 4);
  std::memcpy(opening.data() + 11, &destination.sin_port, 2);
  return opening;
}

class SocksFraming final : public Framing {
public:
  explicit SocksFraming(const Opening &opening) : opening_(opening) {}

  Error Open(std::vector<std::uint8_t> &wire) override {
    wire.insert(wire.end(), opening_.begin(), opening_.end());
    return {};
  }

  void Seal(Bytes) override {}

  // The method selection and the CONNECT reply, which may arrive split, go first; only their
  // leading bytes say whether the proxy took the request.
  Result<Bytes> Unseal(Bytes wire) override {
    while (replied_ < repliesLen && !wire.empty()) {
      if (replied_ < expectedReplies.size() && wire[0] != expectedReplies[replied_])
        return Error(std::string("the SOCKS5 proxy refused the CONNECT"));
      ++replied_;
      wire = wire.subspan(1);
    }
    return wire;
  }

private:
  const Opening &opening_;
  std::size_t replied_ = 0;
};

class SocksFramingMaker final : public FramingMaker {
public:
  explicit SocksFramingMaker(const sockaddr_in &destination) : opening_(MakeOpening(destination)) {}

  std::unique_ptr<Framing> New() const override { return std::make_unique<SocksFraming>(opening_); }

private:
  Opening opening_;
};

} // namespace

std::unique_ptr<FramingMaker> NewSocksFramingMaker(const sockaddr_in &destination) {
  return std::make_unique<SocksFramingMaker>(destination);
}

} // namespace velkaro::bench
