/*
 * Frames a connection for the tunnel: upstream goes an IV, where the method has one, then the
 * encrypted request header and the encrypted payload, and downstream the server's IV is taken off
 * before decryption. TunnelFramingMaker holds what the connections have in common and gives each
 * TunnelFraming its own cipher copy and header. Open must run before the first Seal, because it
 * sets up the encrypter and its header comes first in the encrypted stream.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "framing.h"

namespace velkaro::bench {
namespace {

constexpr std::uint8_t addrTypeIPv4 = 1;
constexpr std::uint8_t addrTypeDomain = 3;
using RequestHeader = std::vector<std::uint8_t>;

RequestHeader MakeRequestHeader(const sockaddr_in &destination) {
  RequestHeader header(7, addrTypeIPv4);
  // sin_addr and sin_port are already in network order, which is the header's order too.
  std::memcpy(header.data() + 1, &destination.sin_addr, 4);
  std::memcpy(header.data() + 5, &destination.sin_port, 2);
  return header;
}

RequestHeader MakeRequestHeader(std::string_view name, const sockaddr_in &destination) {
  // The length travels in a single byte, so a longer name is cut to 255 bytes.
  const std::size_t length = std::min<std::size_t>(name.size(), 255);
  // Type, length and two port bytes surround the name: "ab" at port 80 gives the six bytes 3, 2,
  // 'a', 'b', 0, 80.
  RequestHeader header(length + 4);
  header[0] = addrTypeDomain;
  header[1] = static_cast<std::uint8_t>(length);
  std::memcpy(header.data() + 2, name.data(), length);
  std::memcpy(header.data() + 2 + length, &destination.sin_port, 2);
  return header;
}

class TunnelFraming final : public Framing {
public:
  TunnelFraming(std::shared_ptr<Cipher> cipher, RequestHeader header)
      : cipher_(std::move(cipher)), header_(std::move(header)) {}

  Error Open(std::vector<std::uint8_t> &wire) override {
    // Methods without an IV hold both streams from the start.
    if (!cipher_->hasEncrypter()) {
      auto iv = cipher_->initEncrypt();
      if (!iv)
        return iv.error();
      // The IV goes out unencrypted, as the server needs it before it can decrypt anything.
      wire.insert(wire.end(), iv->begin(), iv->end());
    }
    // Taken after the IV was appended, so that only the header is encrypted. The view is made
    // after the insert, which may move the vector's storage.
    auto at = wire.size();
    wire.insert(wire.end(), header_.begin(), header_.end());
    Seal(Bytes(wire).subspan(at));
    return {};
  }

  void Seal(Bytes data) override { cipher_->encrypt(data, data); }

  Result<Bytes> Unseal(Bytes wire) override {
    if (!cipher_->hasDecrypter()) {
      // With a 16-byte IV, a first read of 10 bytes is consumed whole and yields no payload; a
      // second read of 20 gives up 6 bytes and leaves 14 to decrypt.
      auto take = std::min(cipher_->ivLen() - serverIv_.size(), wire.size());
      serverIv_.insert(serverIv_.end(), wire.begin(), wire.begin() + take);
      wire = wire.subspan(take);
      // Not an error: an empty result tells the caller to read on.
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
  const RequestHeader header_;
  std::vector<std::uint8_t> serverIv_;
};

class TunnelFramingMaker final : public FramingMaker {
public:
  TunnelFramingMaker(std::shared_ptr<Cipher> tmpl, const sockaddr_in &destination,
                     std::string_view name)
      : template_(std::move(tmpl)), destination_(destination), name_(name),
        numbered_(name_.find("{}") != std::string::npos),
        header_(name_.empty() ? MakeRequestHeader(destination)
                              : MakeRequestHeader(name_, destination)) {}

  std::unique_ptr<Framing> New() const override {
    if (!numbered_)
      return std::make_unique<TunnelFraming>(template_->Copy(), header_);
    // Every connection takes the next number, so "host{}" yields host0, host1 and so on. The
    // format string is known only at run time, hence fmt::runtime.
    const std::string name = fmt::format(fmt::runtime(name_), next_.fetch_add(1));
    return std::make_unique<TunnelFraming>(template_->Copy(),
                                           MakeRequestHeader(name, destination_));
  }

private:
  std::shared_ptr<Cipher> template_;
  const sockaddr_in destination_;
  // Must stay declared ahead of numbered_ and header_, whose initialisers read it.
  const std::string name_;
  const bool numbered_;
  const RequestHeader header_;
  mutable std::atomic<std::uint64_t> next_{0}; // shared by the workers' threads
};

} // namespace

Result<std::unique_ptr<FramingMaker>> NewTunnelFramingMaker(std::string_view method,
                                                            std::string_view password,
                                                            const sockaddr_in &destination,
                                                            std::string_view name) {
  auto cipher = NewCipher(method, password);
  if (!cipher)
    return cipher.error();
  return std::unique_ptr<FramingMaker>(
      std::make_unique<TunnelFramingMaker>(std::move(*cipher), destination, name));
}

} // namespace velkaro::bench
