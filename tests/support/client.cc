/*
 * Plays the client's end of the tunnel over a plain TCP socket. The header builders produce the
 * unencrypted request bytes, which a caller passes to TunnelClient to encrypt and send.
 * TunnelClient puts the encryption IV in front of the first bytes it sends, and reads the peer's
 * IV before the first reply it decrypts. TestSocket below it owns one descriptor, and polls before
 * receiving so that a silent peer cannot block a test past its time limit.
 */
#include "support/client.h"

#include <array>
#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkaro::test {

// Seven bytes: type 1, the address, then the port with its high byte first, so port 8388 ends in
// 0x20 0xC4.
ByteVec IPv4Header(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                   std::uint16_t port) {
  return {1, a, b, c, d, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

ByteVec LoopbackHeader(std::uint16_t port) { return IPv4Header(127, 0, 0, 1, port); }

ByteVec LoopbackRequest(std::uint16_t port, ConstBytes payload) {
  return concat(LoopbackHeader(port), payload);
}

ByteVec DomainHeader(const std::string &name, std::uint16_t port) {
  // Four extra bytes hold the type, the name's length and the port: "localhost" gives 13 bytes,
  // with the port at 11 and 12.
  ByteVec header(name.size() + 4);
  header[0] = 3;
  // The length field is one byte, so it is exact for names of up to 255 bytes.
  header[1] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), header.begin() + 2);
  header[name.size() + 2] = static_cast<std::uint8_t>(port >> 8);
  header[name.size() + 3] = static_cast<std::uint8_t>(port);
  return header;
}

ByteVec IPv6Header(const std::array<std::uint8_t, 16> &ip, std::uint16_t port) {
  ByteVec header(19);
  header[0] = 4;
  std::copy(ip.begin(), ip.end(), header.begin() + 1);
  header[17] = static_cast<std::uint8_t>(port >> 8);
  header[18] = static_cast<std::uint8_t>(port);
  return header;
}

ByteVec IPv6LoopbackHeader(std::uint16_t port) {
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return IPv6Header(loopback, port);
}

// The source is left with -1, so its destructor closes nothing.
TestSocket::TestSocket(TestSocket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TestSocket &TestSocket::operator=(TestSocket &&other) noexcept {
  // Without this check a self-move would close the object's own connection.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TestSocket::~TestSocket() { Close(); }

bool TestSocket::Connect(const std::string &host, std::uint16_t port) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  // A colon selects IPv6. Both branches take numeric addresses only, as inet_pton resolves no
  // names: "localhost" returns false.
  if (host.find(':') != std::string::npos) {
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1)
      return false;
    length = sizeof v6;
  } else {
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
      return false;
    length = sizeof v4;
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    return false;
  // Each send leaves as its own segment, so that tests can split what the server reads.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    Close();
    return false;
  }
  return true;
}

bool TestSocket::SendAll(ConstBytes bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would end the test program by default.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Zero means the peer closed or reset the connection; no value means a time-out or another error.
// A caller's empty buffer would also give zero.
std::optional<std::size_t> TestSocket::Recv(Bytes b, Millis timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0)
    return std::nullopt;
  ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
  if (n < 0)
    return errno == ECONNRESET ? std::optional<std::size_t>(0) : std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> TestSocket::WaitClosed(Millis timeout) {
  // A fixed deadline, so a peer that keeps trickling data cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t total = 0;
  std::array<std::uint8_t, 4096> scratch;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    std::optional<std::size_t> n = Recv(scratch, left);
    if (!n)
      return std::nullopt;
    if (*n == 0)
      return total;
    total += *n;
  }
}

// Calls recv itself because Recv reports a reset as an ordinary end, and here the two must be told
// apart.
std::optional<TestSocket::End> TestSocket::WaitEnd(Millis timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  End seen;
  std::array<std::uint8_t, 4096> scratch;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      seen.reset = n < 0 && errno == ECONNRESET;
      return seen;
    }
    seen.bytes += static_cast<std::size_t>(n);
  }
}

void TestSocket::Reset() {
  if (fd_ < 0)
    return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

std::uint16_t TestSocket::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
}

void TestSocket::ShutdownWrite() {
  if (fd_ >= 0)
    ::shutdown(fd_, SHUT_WR);
}

void TestSocket::Close() {
  // The member becomes -1 as the descriptor is closed, so a repeated Close does nothing.
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
}

TunnelClient::TunnelClient(const std::shared_ptr<Cipher> &cipherTemplate)
    : cipher_(cipherTemplate->Copy()) {}

bool TunnelClient::Connect(std::uint16_t serverPort, const std::string &host) {
  return socket_.Connect(host, serverPort);
}

// Empty when the cipher uses no IV, when the encrypter already exists, or when initEncrypt fails.
// Otherwise it also sets up the encrypter, so it must run before encrypt.
ByteVec TunnelClient::pendingIV() {
  if (cipher_->ivLen() == 0 || cipher_->hasEncrypter())
    return {};
  Result<IV> iv = cipher_->initEncrypt();
  return iv ? ByteVec(iv->begin(), iv->end()) : ByteVec{};
}

bool TunnelClient::Send(ConstBytes plain) {
  ByteVec wire = pendingIV();
  const std::size_t ivLen = wire.size();
  // IV and ciphertext share one buffer and go out together: a 16-byte IV and 10 plain bytes make
  // 26, with encryption starting at offset 16.
  wire.resize(ivLen + plain.size());
  if (!plain.empty())
    cipher_->encrypt(Bytes(wire).subspan(ivLen), plain);
  return socket_.SendAll(wire);
}

// Once the IV is out, or if there is none, this sends nothing and still returns true.
bool TunnelClient::SendIV() { return Send({}); }

std::optional<ByteVec> TunnelClient::ReadExactly(std::size_t n, Millis timeout) {
  // One deadline covers both the IV and the data.
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto readFull = [&](Bytes b) {
    std::size_t got = 0;
    while (got < b.size()) {
      auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      std::optional<std::size_t> r = socket_.Recv(b.subspan(got), left);
      if (!r || *r == 0)
        return false;
      got += *r;
    }
    return true;
  };

  if (!ivRead_ && cipher_->ivLen() > 0) {
    ByteVec iv(cipher_->ivLen());
    if (!readFull(iv) || cipher_->initDecrypt(iv))
      return std::nullopt;
  }
  // Reached only after the IV stage succeeds, so after a failure there the next call tries to read
  // the IV again.
  ivRead_ = true;
  ByteVec wire(n);
  if (!readFull(wire))
    return std::nullopt;
  ByteVec plain(n);
  // With n of 0 the call can still consume the peer's IV, then returns an empty vector.
  if (n > 0)
    cipher_->decrypt(plain, wire);
  return plain;
}

} // namespace velkaro::test
