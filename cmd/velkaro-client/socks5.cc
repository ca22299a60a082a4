#include "velkaro-client/socks5.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "velkaro/addr.h"
#include "velkaro/addresspart.h"

namespace velkaro::client {
namespace {

constexpr std::uint8_t methodNoAuthentication = 0x00;
constexpr std::uint8_t methodUsernamePassword = 0x02;
constexpr std::uint8_t loginVersion = 1;
constexpr std::uint8_t loginSucceeded = 0;
constexpr std::uint8_t loginFailed = 1;
constexpr std::uint8_t methodNoneAcceptable = 0xff;

// Room for the longest greeting, login and request (257, 513 and 262 bytes) and a first payload
// behind them.
constexpr std::size_t inputSize = 4096;

// What the application has sent so far, taken from the front as the handshake goes. A read asks
// for all the room left, so a request and the payload behind it cost one read.
class Input {
public:
  explicit Input(Connection &app) : app_(app), buf_(inputSize) {}

  // Until n bytes past those taken have arrived.
  asio::awaitable<Error> need(std::size_t n) {
    if (filled_ >= taken_ + n)
      co_return Error();
    IoResult r = co_await ReadAtLeast(app_, Bytes(buf_).subspan(filled_), taken_ + n - filled_);
    filled_ += r.n;
    co_return std::move(r.err);
  }
  std::uint8_t at(std::size_t i) const { return buf_[taken_ + i]; }
  ConstBytes take(std::size_t n) {
    ConstBytes taken = ConstBytes(buf_).subspan(taken_, n);
    taken_ += n;
    return taken;
  }
  ConstBytes rest() const { return ConstBytes(buf_).subspan(taken_, filled_ - taken_); }

private:
  Connection &app_;
  std::vector<std::uint8_t> buf_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;
};

Error versionError(std::uint8_t version) {
  return Error(fmt::format("socks version {} not supported", version));
}

// The destination as the logs show it; header is address type, address and port.
std::string hostText(ConstBytes header) {
  const std::string port = std::to_string(header[header.size() - 2] << 8 | header.back());
  switch (header[0]) {
  case addrTypeIPv4:
    return JoinHostPort(IPv4Text(header.subspan<1, 4>()), port);
  case addrTypeIPv6:
    return JoinHostPort(IPv6Text(header.subspan<1, 16>()), port);
  default:
    return JoinHostPort(std::string_view(reinterpret_cast<const char *>(&header[2]), header[1]),
                        port);
  }
}

// Equal texts of up to 255 bytes, in a time that does not tell how much of given matched.
bool sameSecret(ConstBytes given, const std::string &want) {
  std::array<std::uint8_t, 256> a{}, b{};
  a[0] = static_cast<std::uint8_t>(given.size());
  b[0] = static_cast<std::uint8_t>(want.size());
  std::copy(given.begin(), given.end(), a.begin() + 1);
  std::copy(want.begin(), want.end(), b.begin() + 1);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The username/password exchange: version 1, the username and the password, each behind its
// length; answered with success, or with failure before the error comes back.
asio::awaitable<Error> login(Connection &app, Input &in, const Credentials &required) {
  if (Error err = co_await in.need(2))
    co_return err;
  if (in.at(0) != loginVersion)
    co_return Error(fmt::format("username/password version {} not supported", in.at(0)));
  const std::size_t userLen = in.at(1);
  if (Error err = co_await in.need(2 + userLen + 1))
    co_return err;
  const std::size_t passLen = in.at(2 + userLen);
  if (Error err = co_await in.need(2 + userLen + 1 + passLen))
    co_return err;
  const ConstBytes fields = in.take(2 + userLen + 1 + passLen);
  // Both are compared whichever fails, so the time does not tell a known username.
  const bool userOk = sameSecret(fields.subspan(2, userLen), required.username);
  const bool passOk = sameSecret(fields.subspan(3 + userLen, passLen), required.password);
  const bool ok = userOk && passOk;
  const std::array<std::uint8_t, 2> status = {loginVersion, ok ? loginSucceeded : loginFailed};
  IoResult sent = co_await Write(app, status);
  if (!ok)
    co_return Error(std::string("wrong username or password"));
  co_return std::move(sent.err);
}

} // namespace

asio::awaitable<Error> sendReply(Connection &app, Reply reply,
                                 const asio::ip::udp::endpoint &bound) {
  std::array<std::uint8_t, 3 + maxIPAddressPartSize> bytes = {socksVersion,
                                                              static_cast<std::uint8_t>(reply), 0};
  const std::size_t partLen = PutAddressPart(bound, Bytes(bytes).subspan(3));
  IoResult sent = co_await Write(app, ConstBytes(bytes).first(3 + partLen));
  co_return std::move(sent.err);
}

Result<ConstBytes> socksUdpPayload(ConstBytes datagram) {
  if (datagram.size() < socksUdpHeaderSize)
    return Error(errc::unexpected_eof);
  if (datagram[2] != 0)
    return Error(fmt::format("fragment {} not supported", datagram[2]));
  const ConstBytes rest = datagram.subspan(socksUdpHeaderSize);
  if (Result<AddressPart> part = ParseAddressPart(rest); !part)
    return part.error();
  return rest;
}

asio::awaitable<Error> sendReply(Connection &app, Reply reply) {
  const std::array<std::uint8_t, 10> bytes = {
      socksVersion, static_cast<std::uint8_t>(reply), 0, addrTypeIPv4, 0, 0, 0, 0, 0, 0};
  IoResult sent = co_await Write(app, bytes);
  co_return std::move(sent.err);
}

asio::awaitable<Result<Socks5Request>>
socks5Handshake(Connection &app, std::chrono::nanoseconds timeout, const Credentials *required) {
  SetReadTimeout(app, timeout);
  Input in(app);

  if (Error err = co_await in.need(2))
    co_return err;
  if (in.at(0) != socksVersion)
    co_return versionError(in.at(0));
  const std::size_t methodCount = in.at(1);
  if (Error err = co_await in.need(2 + methodCount))
    co_return err;
  const ConstBytes methods = in.take(2 + methodCount).subspan(2);
  // With credentials required, an application that cannot give them is not let in another way.
  const std::uint8_t offered = required ? methodUsernamePassword : methodNoAuthentication;
  const bool acceptable = std::find(methods.begin(), methods.end(), offered) != methods.end();
  const std::array<std::uint8_t, 2> selection = {socksVersion,
                                                 acceptable ? offered : methodNoneAcceptable};
  IoResult selected = co_await Write(app, selection);
  if (!acceptable)
    co_return Error(std::string("no acceptable authentication method"));
  if (selected.err)
    co_return selected.err;
  if (required != nullptr) {
    if (Error err = co_await login(app, in, *required))
      co_return err;
  }

  // Version, command, a reserved byte and the address type; then the address and the port.
  if (Error err = co_await in.need(4))
    co_return err;
  if (in.at(0) != socksVersion)
    co_return versionError(in.at(0));
  const std::uint8_t command = in.at(1);
  if (command != commandConnect && command != commandUdpAssociate) {
    co_await sendReply(app, Reply::commandNotSupported);
    co_return Error(fmt::format("command {} not supported", command));
  }
  std::size_t addrLen = 0;
  switch (const std::uint8_t addrType = in.at(3)) {
  case addrTypeIPv4:
    addrLen = 4;
    break;
  case addrTypeIPv6:
    addrLen = 16;
    break;
  case addrTypeDomain:
    if (Error err = co_await in.need(5))
      co_return err;
    addrLen = 1 + std::size_t{in.at(4)};
    break;
  default:
    co_await sendReply(app, Reply::addressTypeNotSupported);
    co_return Error(fmt::format("address type {} not supported", addrType));
  }
  if (Error err = co_await in.need(4 + addrLen + 2))
    co_return err;

  const ConstBytes header = in.take(4 + addrLen + 2).subspan(3);
  Socks5Request req;
  req.command = command;
  req.header.assign(header.begin(), header.end());
  const ConstBytes payload = in.rest();
  req.payload.assign(payload.begin(), payload.end());
  req.host = hostText(header);
  co_return req;
}

} // namespace velkaro::client
