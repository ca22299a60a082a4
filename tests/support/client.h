#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "velkaro/encrypt.h"

namespace velkaro::test {

using Millis = std::chrono::milliseconds;

// Request headers as a client sends them.
ByteVec IPv4Header(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                   std::uint16_t port);
ByteVec DomainHeader(const std::string &name, std::uint16_t port);
ByteVec IPv6Header(const std::array<std::uint8_t, 16> &ip, std::uint16_t port);
ByteVec IPv6LoopbackHeader(std::uint16_t port);
// The header of a request for 127.0.0.1:port, and that header with the first payload behind it,
// as clients send them in one write.
ByteVec LoopbackHeader(std::uint16_t port);
ByteVec LoopbackRequest(std::uint16_t port, ConstBytes payload);

// A blocking TCP socket over loopback whose every wait is bounded.
class TestSocket {
public:
  TestSocket() = default;
  TestSocket(TestSocket &&other) noexcept;
  TestSocket &operator=(TestSocket &&other) noexcept;
  ~TestSocket();

  // host is "127.0.0.1" or "::1".
  bool Connect(const std::string &host, std::uint16_t port);
  bool SendAll(ConstBytes bytes);
  // One receive of at most b.size() bytes: the count, 0 at the end of the stream, nullopt when
  // nothing arrived within timeout or on an error.
  std::optional<std::size_t> Recv(Bytes b, Millis timeout);
  // Waits for the peer to close; the bytes that arrived before, or nullopt on a time-out.
  std::optional<std::size_t> WaitClosed(Millis timeout);
  // How the peer's stream ended: the bytes that came before, and whether it was cut by a reset
  // rather than ended; nullopt when it is still open after timeout.
  struct End {
    std::size_t bytes = 0;
    bool reset = false;
  };
  std::optional<End> WaitEnd(Millis timeout);
  // Closes with SO_LINGER 0: the peer gets a reset.
  void Reset();
  // Ends the stream towards the peer; receiving goes on.
  void ShutdownWrite();
  void Close();
  // The port this end was given, as the server logs it.
  std::uint16_t LocalPort() const;

private:
  int fd_ = -1;
};

// A client of the tunnel: the client's IV and ciphertext one way, the server's IV and
// ciphertext back, made with the project's own Cipher.
class TunnelClient {
public:
  // Works on its own Copy of a template made by NewCipher.
  explicit TunnelClient(const std::shared_ptr<Cipher> &cipherTemplate);

  bool Connect(std::uint16_t serverPort, const std::string &host = "127.0.0.1");
  // Encrypts plain and sends it in one send, behind the client's IV on the first call.
  bool Send(ConstBytes plain);
  // Sends the client's IV (if any) on its own, without data.
  bool SendIV();
  // Reads and decrypts exactly n bytes, the server's IV first; nullopt on a time-out or an early
  // end of the stream.
  std::optional<ByteVec> ReadExactly(std::size_t n, Millis timeout);
  TestSocket &socket() { return socket_; }

private:
  ByteVec pendingIV();

  std::shared_ptr<Cipher> cipher_;
  TestSocket socket_;
  bool ivRead_ = false;
};

} // namespace velkaro::test
