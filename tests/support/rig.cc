/*
 * Drives the server binary under load and reads its state from /proc. RigServer starts the child
 * and makes a cipher from the same method and password, which tunnel clients take as their
 * template; SettleTo and WarmUp poll the descriptor count until it comes to rest. AsyncClient is a
 * tunnel's client end in coroutines: the first Send creates the IV and puts it ahead of the
 * ciphertext, the first Receive takes in the server's IV, and the longer receives loop over
 * Receive. Connect must succeed before either direction is used.
 */
#include "support/rig.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/client.h"
#include "support/destination.h"
#include "support/server.h"

namespace velkaro::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Polls may outlive the process: once it is gone neither path opens and both figures are 0. For
// the memory, stoul skips the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
Usage UsageOf(pid_t pid) {
  Usage usage;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++usage.fds;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      usage.rssKiB = std::stoul(line.substr(6));
  return usage;
}

rlim_t RaiseOpenFileLimit(rlim_t want) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    // With a soft limit of 1024, a hard limit of 4096 and want 10000, this asks for 4096. The
    // limit is then read back, so the result is right even if the change was refused.
    limit.rlim_cur = std::min(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

RigServer::RigServer(const std::string &method, const std::string &password,
                     const std::vector<std::string> &extra, std::optional<unsigned> openFileLimit) {
  process_ = StartServer(
      dir_.path(),
      [&] {
        // Runs once per try, so port_ ends up as the port of the try that succeeded.
        port_ = FreeServerPort();
        std::vector<std::string> args = {"-p", std::to_string(port_), "-k", password, "-m", method};
        args.insert(args.end(), extra.begin(), extra.end());
        return ServerStart{args, {fmt::format("server listening port {} ...\n", port_)}};
      },
      openFileLimit);
  // If this throws, ~RigServer does not run, but the destructor of process_ still kills the child.
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error("cipher: " + made.error().message());
  cipher_ = *made;
}

RigServer::~RigServer() {
  process_->Signal(SIGKILL);
  process_->WaitExit(20s);
}

tcp::endpoint RigServer::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

// A zero time-out turns the wait into a poll.
bool RigServer::Running() { return !process_->WaitExit(0ms).has_value(); }

std::size_t RigServer::Queued() const {
  // A listening socket's rx_queue is the length of its accept queue.
  std::size_t queued = 0;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
      // Addresses and queues are hexadecimal, the queues as tx:rx. A line with local
      // 0100007F:1F90, state 0A (listening) and queues 00000000:00000003 means port 8080 with 3
      // connections waiting.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos ||
          std::stoul(local.substr(colon + 1), nullptr, 16) != port_)
        continue;
      queued += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return queued;
}

Usage RigServer::SettleTo(std::size_t fds, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  Usage now = usage();
  // Waiting connections hold no descriptor in the server yet, so a low count alone could rise
  // again as they are accepted. The caller must check the result, since the bound may have ended
  // the loop.
  while ((now.fds > fds || Queued() > 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    now = usage();
  }
  return now;
}

Usage RigServer::WarmUp(std::uint16_t echoPort) {
  for (int i = 0; i < 16; ++i) {
    TunnelClient client(cipher_);
    const ByteVec ping = PatternBytes(64, static_cast<std::uint32_t>(i));
    if (!client.Connect(port_) || !client.Send(LoopbackRequest(echoPort, ping)) ||
        client.ReadExactly(ping.size(), 10s) != ping)
      throw std::runtime_error("warm-up tunnel failed");
  }
  Usage last = usage();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const Usage now = usage();
    // Needs two equal counts 100 ms apart, and not before the third pass, so a brief lull right
    // after the tunnels close does not count as rest. After 100 passes the last figures are
    // returned as they are.
    if (now.fds == last.fds && i >= 2)
      return now;
    last = now;
  }
  return last;
}

void RigServer::ExpectServing(std::uint16_t echoPort) {
  TunnelClient client(cipher_);
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(client.Connect(port_));
  const ByteVec ping = PatternBytes(64, 99);
  ASSERT_TRUE(client.Send(LoopbackRequest(echoPort, ping)));
  EXPECT_EQ(client.ReadExactly(ping.size(), 10s), ping);
}

// The encrypter and decrypter are set up inside the cipher, so each tunnel works on a copy.
AsyncClient::AsyncClient(asio::io_context &io, const std::shared_ptr<Cipher> &cipherTemplate)
    : socket_(io), cipher_(cipherTemplate->Copy()) {}

asio::awaitable<asio::error_code> AsyncClient::Connect(const tcp::endpoint &server,
                                                       const char *from) {
  asio::error_code ec;
  // The source address must be bound before connecting, which needs the socket opened by hand;
  // port 0 lets the system choose. Otherwise async_connect opens it.
  if (from != nullptr) {
    socket_.open(tcp::v4(), ec);
    if (!ec)
      socket_.bind({asio::ip::make_address(from), 0}, ec);
    if (ec)
      co_return ec;
  }
  co_await socket_.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<asio::error_code> AsyncClient::Send(ConstBytes plain) {
  std::vector<std::uint8_t> iv;
  if (!cipher_->hasEncrypter()) {
    Result<IV> fresh = cipher_->initEncrypt();
    if (!fresh)
      co_return asio::error::fault;
    iv.assign(fresh->begin(), fresh->end());
  }
  // On the first call a 16-byte IV and 100 bytes of plain make 116 bytes, with ciphertext from
  // offset 16; later calls have an empty iv. An empty first plain sends the IV alone. The pending
  // write reads from wire_, so a second Send must not start before it ends.
  wire_.resize(iv.size() + plain.size());
  std::copy(iv.begin(), iv.end(), wire_.begin());
  if (!plain.empty())
    cipher_->encrypt(Bytes(wire_).subspan(iv.size()), plain);
  co_return co_await SendRaw(wire_);
}

asio::awaitable<asio::error_code> AsyncClient::SendRaw(ConstBytes wire) {
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(wire.data(), wire.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<IoResult> AsyncClient::Receive(Bytes out) {
  asio::error_code ec;
  if (!cipher_->hasDecrypter()) {
    serverIV_.resize(cipher_->ivLen());
    co_await asio::async_read(socket_, asio::buffer(serverIV_),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return IoResult{0, ec};
    if (Error err = cipher_->initDecrypt(serverIV_))
      co_return IoResult{0, err};
  }
  std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  // Decrypts in place, and just the n bytes that came, to keep the decrypter in step with the
  // stream.
  if (n > 0)
    cipher_->decrypt(out.first(n), out.first(n));
  co_return IoResult{n, ec ? Error(ec) : Error()};
}

asio::awaitable<bool> AsyncClient::ReceiveExactly(Bytes out) {
  for (std::size_t have = 0; have < out.size();) {
    IoResult r = co_await Receive(out.subspan(have));
    have += r.n;
    // An error that comes with the last bytes needed does not matter. An empty out succeeds
    // without a read.
    if (r.err && have < out.size())
      co_return false;
  }
  co_return true;
}

asio::awaitable<std::size_t> AsyncClient::ReceiveUntilClosed() {
  std::vector<std::uint8_t> buf(16384);
  std::size_t total = 0;
  for (;;) {
    IoResult r = co_await Receive(buf);
    total += r.n;
    // Any error ends the count, a reset as much as an orderly close. The server's IV is not
    // counted.
    if (r.err)
      co_return total;
  }
}

void AsyncClient::Reset() {
  // Must come before the close, which is when the option takes effect.
  LingerZero(socket_);
  Close();
}

void AsyncClient::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void LingerZero(tcp::socket &socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

} // namespace velkaro::test
