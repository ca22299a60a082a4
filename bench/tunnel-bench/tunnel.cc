#include <algorithm>
#include <array>
#include <cstring>

#include "framing.h"

namespace velkaro::bench {
namespace {

constexpr std::uint8_t addrTypeIPv4 = 1;
using RequestHeader = std::array<std::uint8_t, 7>;

RequestHeader MakeRequestHeader(const sockaddr_in &destination) {
  RequestHeader header{addrTypeIPv4};
  // sin_addr and sin_port are already in network order, which is the header's order too.
  std::memcpy(header.data() + 1, &destination.sin_addr, 4);
  std::memcpy(header.data() + 5, &destination.sin_port, 2);
  return header;
}

class TunnelFraming final : public Framing {
public:
  TunnelFraming(std::shared_ptr<Cipher> cipher, const RequestHeader &header)
      : cipher_(std::move(cipher)), header_(header) {}

  Error Open(std::vector<std::uint8_t> &wire) override {
    // Methods without an IV hold both streams from the start.
    if (!cipher_->hasEncrypter()) {
      auto iv = cipher_->initEncrypt();
      if (!iv)
        return iv.error();
      wire.insert(wire.end(), iv->begin(), iv->end());
    }
    auto at = wire.size();
    wire.insert(wire.end(), header_.begin(), header_.end());
    Seal(Bytes(wire).subspan(at));
    return {};
  }

  void Seal(Bytes data) override { cipher_->encrypt(data, data); }

  Result<Bytes> Unseal(Bytes wire) override {
    if (!cipher_->hasDecrypter()) {
      auto take = std::min(cipher_->ivLen() - serverIv_.size(), wire.size());
      serverIv_.insert(serverIv_.end(), wire.begin(), wire.begin() + take);
      wire = wire.subspan(take);
      if (serverIv_.size() < cipher_->ivLen())
        return Bytes{};
      if (auto err = cipher_->initDecrypt(serverIv_))
        return err;
    }
    if (!wire.empty())
      cipher_->decrypt(wire, wire);
    return wire;
  }

private:
  std::shared_ptr<Cipher> cipher_;
  const RequestHeader &header_;
  std::vector<std::uint8_t> serverIv_;
};

class TunnelFramingMaker final : public FramingMaker {
public:
  TunnelFramingMaker(std::shared_ptr<Cipher> tmpl, const sockaddr_in &destination)
      : template_(std::move(tmpl)), header_(MakeRequestHeader(destination)) {}

  std::unique_ptr<Framing> New() const override {
    return std::make_unique<TunnelFraming>(template_->Copy(), header_);
  }

private:
  std::shared_ptr<Cipher> template_;
  RequestHeader header_;
};

} // namespace

Result<std::unique_ptr<FramingMaker>> NewTunnelFramingMaker(std::string_view method,
                                                            std::string_view password,
                                                            const sockaddr_in &destination) {
  auto cipher = NewCipher(method, password);
  if (!cipher)
    return cipher.error();
  return std::unique_ptr<FramingMaker>(
      std::make_unique<TunnelFramingMaker>(std::move(*cipher), destination));
}

} // namespace velkaro::bench
