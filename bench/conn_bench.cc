#include <cstdint>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "velkaro/conn.h"
#include "velkaro/leakybuf.h"
#include "velkaro/tcpconn.h"

namespace {

using namespace velkaro;

constexpr std::size_t chunk = leakyBufSize; // what a tunnel moves per piece

// A Conn on one end of a loopback connection and a plain TCPConn on the other, on one
// io_context, as on one I/O thread of the server.
struct Pair {
  explicit Pair(asio::io_context &io, const char *method) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket dialled(io);
    dialled.connect(acceptor.local_endpoint());
    Result<std::shared_ptr<Cipher>> cipher = NewCipher(method, "benchmark");
    asio::ip::tcp::socket accepted = acceptor.accept();
    const asio::ip::tcp::endpoint client = accepted.remote_endpoint();
    const asio::ip::tcp::endpoint server = dialled.remote_endpoint();
    conn = NewConn(std::make_unique<TCPConn>(std::move(accepted), client), (*cipher)->Copy());
    peer = std::make_unique<TCPConn>(std::move(dialled), server);
  }
  std::unique_ptr<Conn> conn;
  std::unique_ptr<TCPConn> peer;
};

// Reads and drops everything until the stream ends.
asio::awaitable<void> drain(Connection &c) {
  std::vector<std::uint8_t> b(64 * 1024);
  for (;;) {
    IoResult r = co_await Read(c, b);
    if (r.err)
      co_return;
  }
}

// Encrypt and send, the destination-to-client direction.
void BM_ConnWrite(benchmark::State &state) {
  asio::io_context io;
  Pair pair(io, "aes-256-cfb");
  asio::co_spawn(io, drain(*pair.peer), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> plaintext(chunk, 0x5a);
        for (auto _ : state)
          if ((co_await Write(*pair.conn, plaintext)).err)
            state.SkipWithError("write failed");
        pair.conn->Close();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_ConnWrite)->UseRealTime();

// Receive and decrypt, the client-to-destination direction. The peer sends an IV and then any
// bytes: decrypting them costs the same as decrypting real ciphertext.
void BM_ConnRead(benchmark::State &state) {
  asio::io_context io;
  Pair pair(io, "aes-256-cfb");
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> wire(64 * 1024, 0xa5);
        while (!done)
          if ((co_await Write(*pair.peer, wire)).err)
            co_return;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> plaintext(chunk);
        std::int64_t bytes = 0;
        for (auto _ : state) {
          IoResult r = co_await Read(*pair.conn, plaintext);
          if (r.err)
            state.SkipWithError("read failed");
          bytes += static_cast<std::int64_t>(r.n);
        }
        state.SetBytesProcessed(bytes);
        done = true;
        pair.conn->Close();
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_ConnRead)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
