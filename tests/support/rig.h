#pragma once

// What the load and fault tests share: the server binary with its descriptor and memory figures,
// and an asynchronous tunnel client for driving many tunnels from one thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/bytes.h"
#include "support/client.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "velkaro/conn.h"
#include "velkaro/encrypt.h"

namespace velkaro::test {

// A process's open descriptors and resident memory.
struct Usage {
  std::size_t fds = 0;
  std::size_t rssKiB = 0;
};
Usage UsageOf(pid_t pid);

// Raises this process's soft descriptor limit towards want, at most to the hard limit; returns
// the soft limit now in force. Children started afterwards inherit it.
rlim_t RaiseOpenFileLimit(rlim_t want);

// The server binary on a free port without configuration file, killed when this goes away.
class RigServer {
public:
  RigServer(const std::string &method, const std::string &password,
            const std::vector<std::string> &extra = {},
            std::optional<unsigned> openFileLimit = std::nullopt);
  ~RigServer();
  RigServer(const RigServer &) = delete;
  RigServer &operator=(const RigServer &) = delete;

  std::uint16_t port() const { return port_; }
  asio::ip::tcp::endpoint endpoint() const;
  const std::shared_ptr<Cipher> &cipher() const { return cipher_; }
  Process &process() { return *process_; }
  Usage usage() const { return UsageOf(process_->pid()); }
  // False once the process has ended.
  bool Running();
  // Connections that wait in the port's accept queue.
  std::size_t Queued() const;
  // Waits until the accept queue is empty and the server holds at most fds descriptors, or
  // bound has passed; the last figures.
  Usage SettleTo(std::size_t fds, std::chrono::milliseconds bound);
  // Makes a plain round trip through the server often enough to have reached each of its I/O
  // threads (which set up their event loop on their first connection), then waits for its
  // descriptors to stay put: the figures a test compares its later ones with.
  Usage WarmUp(std::uint16_t echoPort);
  // A short round trip through a fresh tunnel to 127.0.0.1:echoPort: the server still serves.
  void ExpectServing(std::uint16_t echoPort);

private:
  TempDir dir_{"velkaro-rig"};
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  std::shared_ptr<Cipher> cipher_;
};

// The client end of one tunnel on an asio socket: the client's IV and ciphertext out, the
// server's IV and ciphertext in. One Send and one Receive may be pending at a time.
class AsyncClient {
public:
  AsyncClient(asio::io_context &io, const std::shared_ptr<Cipher> &cipherTemplate);

  // From the IPv4 address from, when one is given.
  asio::awaitable<asio::error_code> Connect(const asio::ip::tcp::endpoint &server,
                                            const char *from = nullptr);
  // Encrypts plain and writes all of it, behind the client's IV on the first call.
  asio::awaitable<asio::error_code> Send(ConstBytes plain);
  // Writes bytes unencrypted, as they are.
  asio::awaitable<asio::error_code> SendRaw(ConstBytes wire);
  // Reads what arrives, the server's IV first, and decrypts it into out: the count, or 0 and the
  // error at the end of the stream.
  asio::awaitable<IoResult> Receive(Bytes out);
  // Reads until out is full; false when the stream ended or failed first.
  asio::awaitable<bool> ReceiveExactly(Bytes out);
  // Reads until the stream ends; the count of bytes that came before.
  asio::awaitable<std::size_t> ReceiveUntilClosed();
  // Closes with SO_LINGER 0, so that the server sees a reset.
  void Reset();
  void Close();
  asio::ip::tcp::socket &socket() { return socket_; }
  Cipher &cipher() { return *cipher_; }

private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<Cipher> cipher_;
  std::vector<std::uint8_t> serverIV_;
  std::size_t serverIVRead_ = 0;
  std::vector<std::uint8_t> wire_;
};

// Sets SO_LINGER 0 on a socket, so that closing it sends a reset.
void LingerZero(asio::ip::tcp::socket &socket);

} // namespace velkaro::test
