/*
 * Relays datagrams between one application and one tunnel server for the life of a UDP
 * association. Start arms a readiness wait on each socket, a watch on the control connection and
 * an idle timer; their handlers hold a shared_ptr to the association and re-arm until finish sets
 * finished_. Both directions share one buffer, which works because each handler runs on the one
 * I/O thread and is done with a datagram before it returns.
 */
#include "velkaro-client/udpassociate.h"

#include <algorithm>

#include "velkaro-client/globals.h"
#include "velkaro-client/socks5.h"
#include "velkaro/addr.h"

namespace velkaro::client {
namespace {

using asio::ip::udp;

// Room ahead of a datagram for the longest IV, where the SOCKS5 header was, and the largest one.
constexpr std::size_t ivRoom = 16;
constexpr std::size_t bufferSize = ivRoom + 65536;

// A dual-stack socket shows an IPv4 peer as ::ffff:192.0.2.1. Both sides of the sender check pass
// through here, so that form equals 192.0.2.1.
asio::ip::address unmapped(const asio::ip::address &address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

} // namespace

// Ends the association when the control connection ends: whatever the application sends on it
// is read and dropped.
class UdpAssociate::ControlWatch final : public ReadyHandler {
public:
  explicit ControlWatch(std::shared_ptr<UdpAssociate> owner) : owner_(std::move(owner)) {}
  static void Watch(std::shared_ptr<UdpAssociate> owner) {
    auto watch = std::make_shared<ControlWatch>(owner);
    owner->control_->WaitReadable(watch);
  }
  void OnReady(Error err) override {
    // The idle timer may have ended the association while this wait was pending.
    if (owner_->finished_)
      return;
    std::array<std::uint8_t, 512> sink;
    IoResult r = err ? IoResult{0, err} : owner_->control_->TryRead(sink);
    if (r.err && WouldBlock(r.err)) {
      Watch(owner_);
      return;
    }
    // Zero bytes without an error is the end of the stream, and ends the association as an error
    // does.
    if (r.err || r.n == 0) {
      owner_->finish();
      return;
    }
    Watch(owner_);
  }

private:
  std::shared_ptr<UdpAssociate> owner_;
};

// appAddress_ reads the member control_, since the parameter has been moved from by then; control_
// must therefore stay declared before appAddress_.
UdpAssociate::UdpAssociate(asio::io_context &io, std::shared_ptr<Connection> control,
                           std::uint16_t appPort, DatagramCipher cipher,
                           std::chrono::seconds timeout)
    : control_(std::move(control)), appAddress_(unmapped(control_->RemoteAddr().address())),
      appPort_(appPort), local_(io), remote_(io), cipher_(std::move(cipher)), timeout_(timeout),
      idle_(io), buffer_(bufferSize) {}

Result<std::shared_ptr<UdpAssociate>>
UdpAssociate::Open(asio::io_context &io, std::shared_ptr<Connection> control, std::uint16_t appPort,
                   const udp::endpoint &server, DatagramCipher cipher,
                   std::chrono::seconds timeout) {
  // Read before control is moved away below. Binding to the address the application already
  // reached, with port 0, lets the system choose the port, which local_endpoint then reports.
  const asio::ip::address localAddress = control->LocalAddr().address();
  auto association =
      std::make_shared<UdpAssociate>(io, std::move(control), appPort, std::move(cipher), timeout);
  asio::error_code ec;
  const udp::endpoint local(localAddress, 0);
  association->local_.open(local.protocol(), ec);
  if (!ec)
    association->local_.bind(local, ec);
  // The receive loops end on would_block; a blocking socket would stall the client's only thread
  // there.
  if (!ec)
    association->local_.non_blocking(true, ec);
  if (!ec)
    association->localAddr_ = association->local_.local_endpoint(ec);
  if (!ec)
    association->remote_.open(server.protocol(), ec);
  // Connected: only the server's datagrams come in on it.
  if (!ec)
    association->remote_.connect(server, ec);
  if (!ec)
    association->remote_.non_blocking(true, ec);
  if (ec)
    return Error(ec);
  return association;
}

void UdpAssociate::Start() {
  // armIdle counts from lastActive_, so it is set first; an association that carries nothing ends
  // timeout_ after Start.
  lastActive_ = std::chrono::steady_clock::now();
  ControlWatch::Watch(shared_from_this());
  waitApplication();
  waitServer();
  armIdle();
}

void UdpAssociate::waitApplication() {
  // Closing the socket completes the wait with an error; finished_ covers a success that was
  // already queued when finish ran.
  local_.async_wait(udp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code &ec) {
                      if (!ec && !self->finished_)
                        self->fromApplication();
                    });
}

void UdpAssociate::waitServer() {
  remote_.async_wait(udp::socket::wait_read,
                     [self = shared_from_this()](const asio::error_code &ec) {
                       if (!ec && !self->finished_)
                         self->fromServer();
                     });
}

void UdpAssociate::fromApplication() {
  const std::size_t ivLen = cipher_.ivLen();
  for (;;) {
    // The SOCKS5 header lands where the IV goes: the address part then sits right behind it.
    const Bytes room = Bytes(buffer_).subspan(ivRoom - socksUdpHeaderSize);
    udp::endpoint sender;
    asio::error_code ec;
    const std::size_t n =
        local_.receive_from(asio::buffer(room.data(), room.size()), sender, 0, ec);
    if (ec == asio::error::would_block)
      break;
    if (ec)
      continue;
    // Port 0 in the request leaves the port open, but the address must still be that of the
    // control connection.
    if (unmapped(sender.address()) != appAddress_ || (appPort_ != 0 && sender.port() != appPort_))
      continue;
    Result<ConstBytes> payload = socksUdpPayload(room.first(n));
    if (!payload) {
      debug.Println("udp datagram dropped", AddrText(sender), payload.error());
      continue;
    }
    // Replies go to whichever port sent the latest valid datagram.
    app_ = sender;
    lastActive_ = std::chrono::steady_clock::now();
    // The SOCKS5 header fills offsets 13 to 15 and the address part starts at 16. With an 8-byte
    // IV the datagram starts at 8, so the IV overwrites the header and no payload has to move.
    const Bytes datagram = Bytes(buffer_).subspan(ivRoom - ivLen, ivLen + payload->size());
    if (cipher_.Seal(datagram))
      continue;
    remote_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  }
  waitApplication();
}

void UdpAssociate::fromServer() {
  const std::size_t ivLen = cipher_.ivLen();
  for (;;) {
    // Received so that the IV ends at offset 16, whatever its length.
    const Bytes room = Bytes(buffer_).subspan(ivRoom - ivLen);
    asio::error_code ec;
    const std::size_t n = remote_.receive(asio::buffer(room.data(), room.size()), 0, ec);
    if (ec == asio::error::would_block)
      break;
    // On a connected UDP socket an earlier send can surface here as a refused connection; it does
    // not end the association.
    if (ec)
      continue;
    // Before the application's first valid datagram there is no address to deliver to.
    if (!app_ || !OpenDatagram(cipher_, room.first(n)))
      continue;
    lastActive_ = std::chrono::steady_clock::now();
    // RSV and FRAG, 0, where the IV ended.
    const Bytes datagram =
        Bytes(buffer_).subspan(ivRoom - socksUdpHeaderSize, socksUdpHeaderSize + n - ivLen);
    // With a 16-byte IV and n = 100, the 84 decrypted bytes start at offset 16, and the reply is
    // 87 bytes from offset 13.
    std::fill_n(datagram.begin(), socksUdpHeaderSize, 0);
    local_.send_to(asio::buffer(datagram.data(), datagram.size()), *app_, 0, ec);
  }
  waitServer();
}

// Datagrams only update lastActive_ and leave the timer alone. With a 60-second timeout and the
// last datagram at second 45, it fires at 60, finds the association still active and is set again
// for 105.
void UdpAssociate::armIdle() {
  idle_.expires_at(lastActive_ + timeout_);
  idle_.async_wait([self = shared_from_this()](const asio::error_code &ec) {
    if (ec || self->finished_)
      return;
    if (std::chrono::steady_clock::now() >= self->lastActive_ + self->timeout_)
      self->finish();
    else
      self->armIdle();
  });
}

void UdpAssociate::finish() {
  if (finished_)
    return;
  // Set before anything is closed, so that handlers woken by the closing return at once. As they
  // go they release their references to the association.
  finished_ = true;
  if (debug)
    debug.Printf("udp association of {} ended\n", control_->RemoteAddr());
  asio::error_code ignored;
  local_.close(ignored);
  remote_.close(ignored);
  idle_.cancel();
  control_->Close();
}

} // namespace velkaro::client
