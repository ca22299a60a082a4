#include "velkaro-client/local.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro-client/dial.h"
#include "velkaro-client/globals.h"
#include "velkaro-client/socks5.h"
#include "velkaro-client/udpassociate.h"
#include "velkaro/addr.h"
#include "velkaro/addresspart.h"
#include "velkaro/datagram.h"
#include "velkaro/log.h"
#include "velkaro/spawn.h"
#include "velkaro/tcpconn.h"
#include "velkaro/tunnel.h"

namespace velkaro::client {
namespace {

using asio::ip::tcp;

// How long a connect to one server may take before the next one is tried.
constexpr std::chrono::seconds connectBound{10};

// An application sends its first payload as soon as it has the reply; waiting this long for it
// lets the request header and that payload leave in one write. A protocol whose far end speaks
// first pays this once per connection.
constexpr std::chrono::milliseconds firstPayloadWait{20};

// Room for the first payload behind the request header.
constexpr std::size_t firstPayloadSize = 4096;

// The request header with the application's first payload behind it: what came with the
// request, or else what comes within firstPayloadWait. A read error is left for the relay,
// whose first read meets it again.
asio::awaitable<std::vector<std::uint8_t>> firstWrite(Connection &app, Socks5Request &req) {
  std::vector<std::uint8_t> wire = std::move(req.header);
  if (!req.payload.empty()) {
    wire.insert(wire.end(), req.payload.begin(), req.payload.end());
    co_return wire;
  }
  const std::size_t headerLen = wire.size();
  wire.resize(headerLen + firstPayloadSize);
  app.SetReadDeadline(std::chrono::steady_clock::now() + firstPayloadWait);
  IoResult r = co_await Read(app, Bytes(wire).subspan(headerLen));
  wire.resize(headerLen + r.n);
  app.SetReadDeadline(TimePoint{}); // the relay arms its own
  co_return wire;
}

// Says that a tunnel finished, for the debug log, and tells the user when the server never
// answered: a server that cannot decrypt the request closes without a byte, and so the
// application sees only an empty reply, whatever it asked.
class ClosedPipe final : public TunnelObserver {
public:
  ClosedPipe(tcp::endpoint app, std::string host, std::shared_ptr<LocalServer> local,
             std::size_t server)
      : app_(app), host_(std::move(host)), local_(std::move(local)), server_(server) {}
  void Moved(Way way, std::size_t) override { answered_ = answered_ || way == Way::Down; }
  void Finished() override {
    if (debug)
      debug.Printf("closed pipe {}<->{}\n", app_, host_);
    if (!answered_ && local_->servers().Unanswered(server_, ServerList::Clock::now()))
      log::Warnf("server {} closed the connection to {} before answering: check that the "
                 "password and method are the server's (or {} is not reachable from it)\n",
                 local_->servers()[server_].address, host_, host_);
  }

private:
  tcp::endpoint app_;
  std::string host_;
  std::shared_ptr<LocalServer> local_; // whose server list the tunnel's server is in
  std::size_t server_;
  bool answered_ = false;
};

} // namespace

LocalServer::LocalServer(asio::io_context &io, ServerList servers,
                         std::optional<Credentials> credentials,
                         std::chrono::nanoseconds readTimeout, std::chrono::seconds udpTimeout)
    : io_(io), servers_(std::move(servers)), credentials_(std::move(credentials)),
      readTimeout_(readTimeout), udpTimeout_(udpTimeout) {}

Error LocalServer::Listen(const tcp::endpoint &endpoint) {
  Result<std::shared_ptr<Listener>> listener =
      Listener::Listen(io_, endpoint.port(), {endpoint.address()});
  if (!listener)
    return listener.error();
  listener_ = std::move(*listener);
  return {};
}

void LocalServer::Start() { listener_->Start(shared_from_this(), debug); }

void LocalServer::Accepted(tcp::socket socket, const tcp::endpoint &peer) {
  asio::co_spawn(io_, handleLocal(std::make_shared<TCPConn>(std::move(socket), peer)),
                 Logged("set-up of a local connection"));
}

asio::awaitable<std::optional<LocalServer::Opened>>
LocalServer::openServer(const std::string &host) {
  for (std::size_t i : servers_.Order(ServerList::Clock::now())) {
    const ServerList::Server &server = servers_[i];
    Result<Dialled> dialled = co_await dial(server.host, server.port, connectBound);
    if (!dialled) {
      if (servers_.Failed(i, ServerList::Clock::now()))
        log::Warnln("error connecting to server", server.address, dialled.error());
      else
        debug.Println("error connecting to server", server.address, dialled.error());
      continue;
    }
    servers_.Answered(i);
    if (debug)
      debug.Printf("tunnel to {} through {}\n", host, server.address);
    co_return Opened{NewConn(std::make_unique<TCPConn>(std::move(dialled->socket), dialled->peer),
                             server.cipher->Copy()),
                     i};
  }
  co_return std::nullopt;
}

asio::awaitable<void> LocalServer::associate(std::shared_ptr<Connection> app,
                                             const Socks5Request &req) {
  const std::vector<std::size_t> order = servers_.Order(ServerList::Clock::now());
  const ServerList::Server &server = servers_[order.front()];
  asio::ip::udp::resolver resolver(io_);
  asio::error_code ec;
  const asio::ip::udp::resolver::results_type found = co_await resolver.async_resolve(
      server.host, std::to_string(server.port), asio::redirect_error(asio::use_awaitable, ec));
  Result<std::shared_ptr<UdpAssociate>> association = Error(ec);
  if (!ec && !found.empty()) {
    Result<DatagramCipher> cipher = DatagramCipher::Make(*server.cipher);
    // The request names the port the application's datagrams come from, or 0 for any.
    const Result<AddressPart> from = ParseAddressPart(req.header);
    if (!cipher)
      association = cipher.error();
    else
      association = UdpAssociate::Open(io_, app, from ? from->port : 0, found.begin()->endpoint(),
                                       std::move(*cipher), udpTimeout_);
  }
  if (!association) {
    log::Warnln("no udp association for", app->RemoteAddr(), "through", server.address,
                association.error());
    co_await sendReply(*app, Reply::generalFailure);
    app->Close();
    co_return;
  }
  if (co_await sendReply(*app, Reply::succeeded, (*association)->LocalAddr())) {
    app->Close();
    co_return;
  }
  if (debug)
    debug.Printf("udp association of {} at {} through {}\n", app->RemoteAddr(),
                 AddrText((*association)->LocalAddr()), server.address);
  (*association)->Start();
}

asio::awaitable<void> LocalServer::handleLocal(std::shared_ptr<Connection> app) {
  if (debug)
    debug.Printf("new client {}->{}\n", app->RemoteAddr(), app->LocalAddr());
  Result<Socks5Request> req =
      co_await socks5Handshake(*app, readTimeout_, credentials_ ? &*credentials_ : nullptr);
  if (!req) {
    debug.Println("socks5 error", app->RemoteAddr(), req.error());
    app->Close();
    co_return;
  }
  if (req->command == commandUdpAssociate) {
    co_await associate(std::move(app), *req);
    co_return;
  }
  debug.Println("connecting", req->host);

  std::optional<Opened> opened = co_await openServer(req->host);
  if (!opened) {
    log::Warnln("no server reached for", req->host);
    co_await sendReply(*app, Reply::generalFailure);
    app->Close();
    co_return;
  }
  std::shared_ptr<Connection> server = std::move(opened->server);
  std::vector<std::uint8_t> first;
  if (!co_await sendReply(*app, Reply::succeeded))
    first = co_await firstWrite(*app, *req);
  if (first.empty() || (co_await Write(*server, first)).err) {
    debug.Println("closed before the tunnel opened", req->host);
    server->Close();
    app->Close();
    co_return;
  }

  if (debug)
    debug.Printf("piping {}<->{}\n", app->RemoteAddr(), req->host);
  // The tunnel runs on as completion handlers and closes both connections; this task ends here,
  // so an idle tunnel keeps none of its frames.
  const tcp::endpoint local = app->RemoteAddr();
  Tunnel::New<ClosedPipe>(co_await asio::this_coro::executor, std::move(app), std::move(server),
                          Tunnel::Settings{readTimeout_, debug}, local, std::move(req->host),
                          shared_from_this(), opened->index)
      ->Start();
}

} // namespace velkaro::client
