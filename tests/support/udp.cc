/*
 * Sends and receives real UDP datagrams on loopback, with blocking calls whose waits poll bounds,
 * so no io_context has to run. The two clients build on TestUdpSocket and differ in the wrapping:
 * DatagramClient seals and opens each datagram, while SocksUdpClient puts a plain three-byte
 * header before the address part and first negotiates the relay address over TCP. UdpEcho stands
 * at the far end and answers from its own thread.
 */
#include "support/udp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include <asio/ip/v6_only.hpp>

#include "velkaro/addresspart.h"

namespace velkaro::test {

using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// A time-out (0) and a failed poll (-1) both count as not readable.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

std::shared_ptr<Cipher> portCipher(const std::string &method, const std::string &password) {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error("cipher: " + made.error().message());
  return *made;
}

// Throws instead of returning an error, so that DatagramClient can call it in its initialiser
// list.
DatagramCipher datagramCipher(const std::string &method, const std::string &password) {
  Result<DatagramCipher> made = DatagramCipher::Make(*portCipher(method, password));
  if (!made)
    throw std::runtime_error("datagram cipher: " + made.error().message());
  return std::move(*made);
}

} // namespace

TestUdpSocket::TestUdpSocket(const std::string &address) {
  const udp::endpoint local(asio::ip::make_address(address), 0);
  socket_.open(local.protocol());
  socket_.bind(local);
}

bool TestUdpSocket::SendTo(ConstBytes bytes, const udp::endpoint &to) {
  asio::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return !ec;
}

// A time-out and a receive error look the same to the caller: nullopt.
std::optional<Received> TestUdpSocket::Receive(std::chrono::milliseconds timeout) {
  if (!readable(socket_.native_handle(), timeout))
    return std::nullopt;
  Received r;
  // 65536 bytes is more than a UDP datagram can carry, so none is cut short; the buffer then
  // shrinks to the n bytes that came.
  r.bytes.resize(65536);
  asio::error_code ec;
  const std::size_t n = socket_.receive_from(asio::buffer(r.bytes), r.from, 0, ec);
  if (ec)
    return std::nullopt;
  r.bytes.resize(n);
  return r;
}

UdpEcho::UdpEcho() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // Port 0 lets the kernel choose; getsockname then overwrites local with the address that holds
  // the chosen port.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length) != 0)
    throw std::runtime_error("udp echo: no socket");
  port_ = ntohs(local.sin_port);
  // Started last, since the thread uses fd_ at once.
  thread_ = std::thread([this] {
    std::array<std::uint8_t, 65536> buf;
    while (!stop_.load()) {
      // The short wait lets the loop look at stop_ about every 50 ms when no datagram comes, which
      // bounds how long the destructor waits in join.
      if (!readable(fd_, 50ms))
        continue;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromLength);
      if (n < 0)
        continue;
      udp::endpoint sender;
      // The raw address is copied into the endpoint's own storage, and resize then tells it how
      // many of those bytes count.
      std::memcpy(sender.data(), &from, fromLength);
      sender.resize(fromLength);
      {
        // Recorded before the echo goes out, so whoever has received the echo already finds itself
        // in lastSender(). The count in echoed_ moves only after the send and may lag behind the
        // echo.
        std::lock_guard lock(mutex_);
        lastSender_ = sender;
      }
      if (::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr *>(&from), fromLength) == n)
        echoed_.fetch_add(1);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  // The thread must have ended before fd_ is closed, or it could poll or read a descriptor that is
  // no longer its own.
  thread_.join();
  ::close(fd_);
}

udp::endpoint UdpEcho::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

udp::endpoint UdpEcho::lastSender() const {
  std::lock_guard lock(mutex_);
  return lastSender_;
}

// socket_ is declared after server_ and so is built after it: it can read the address family from
// the member, the parameter having been moved from.
DatagramClient::DatagramClient(const std::string &method, const std::string &password,
                               udp::endpoint server)
    : cipher_(datagramCipher(method, password)), server_(std::move(server)),
      socket_(server_.address().is_v6() ? "::1" : "127.0.0.1") {}

// The buffer starts at the largest size and is cut to the size PutAddressPart returns.
ByteVec DatagramClient::AddressOf(const udp::endpoint &destination) {
  ByteVec part(maxIPAddressPartSize);
  part.resize(PutAddressPart(destination, part));
  return part;
}

// Type, one length byte, the name, then the port with its high byte first: "localhost" and 8080
// give the type, 9, the nine letters, 0x1f, 0x90. With one byte for the length, name may have at
// most 255 bytes.
ByteVec DatagramClient::AddressOf(const std::string &name, std::uint16_t port) {
  ByteVec part = {addrTypeDomain, static_cast<std::uint8_t>(name.size())};
  part.insert(part.end(), name.begin(), name.end());
  part.push_back(static_cast<std::uint8_t>(port >> 8));
  part.push_back(static_cast<std::uint8_t>(port));
  return part;
}

ByteVec DatagramClient::Send(ConstBytes addressPart, ConstBytes payload) {
  // Room for the IV is left in front, because Seal works on the datagram in place.
  ByteVec datagram = concat(ByteVec(cipher_.ivLen()), addressPart, payload);
  if (cipher_.Seal(datagram))
    throw std::runtime_error("seal failed");
  SendRaw(datagram);
  return datagram;
}

bool DatagramClient::SendRaw(ConstBytes datagram) { return socket_.SendTo(datagram, server_); }

std::optional<Received> DatagramClient::Receive(std::chrono::milliseconds timeout) {
  std::optional<Received> wire = socket_.Receive(timeout);
  if (!wire)
    return std::nullopt;
  Result<Bytes> plain = cipher_.Open(wire->bytes);
  if (!plain)
    return std::nullopt;
  Result<AddressPart> part = ParseAddressPart(*plain);
  // A domain name cannot be put into an endpoint, so a reply that gives one as its source is
  // dropped.
  if (!part || part->type == addrTypeDomain)
    return std::nullopt;
  Received reply{{part->address(), part->port}, {}};
  reply.bytes.assign(plain->begin() + static_cast<std::ptrdiff_t>(part->size), plain->end());
  return reply;
}

SocksUdpClient::SocksUdpClient(std::uint16_t socksPort, const udp::endpoint &from) {
  if (!control_.Connect("127.0.0.1", socksPort))
    throw std::runtime_error("socks5: no connection");
  // Greeting and request go out together: version 5 with one method, 0 for no authentication, then
  // version 5, command 3 for UDP ASSOCIATE and the reserved 0.
  const ByteVec request = concat(ByteVec{5, 1, 0, 5, 3, 0}, DatagramClient::AddressOf(from));
  control_.SendAll(request);
  // The method selection, then a reply with an IPv4 bound address: 2 + 10 bytes.
  ByteVec reply(12);
  std::size_t n = 0;
  // TCP may deliver the 12 bytes in pieces, so reading goes on until all are there; 10 seconds
  // bound each wait, not the whole.
  while (n < reply.size()) {
    std::optional<std::size_t> r = control_.Recv(Bytes(reply).subspan(n), 10s);
    if (!r || *r == 0)
      throw std::runtime_error("socks5: no reply to UDP ASSOCIATE");
    n += *r;
  }
  if (reply[0] != 5 || reply[1] != 0 || reply[2] != 5 || reply[3] != 0)
    throw std::runtime_error("socks5: UDP ASSOCIATE refused");
  // The bound address begins after two bytes of method selection and three of reply header; the 7
  // bytes left hold type, IPv4 address and port.
  Result<AddressPart> bound = ParseAddressPart(ConstBytes(reply).subspan(5));
  if (!bound)
    throw std::runtime_error("socks5: no bound address");
  relay_ = {bound->address(), bound->port};
}

bool SocksUdpClient::Send(ConstBytes addressPart, ConstBytes payload, std::uint8_t frag) {
  return socket_.SendTo(concat(ByteVec{0, 0, frag}, addressPart, payload), relay_);
}

std::optional<Received> SocksUdpClient::Receive(std::chrono::milliseconds timeout) {
  std::optional<Received> wire = socket_.Receive(timeout);
  if (!wire || wire->bytes.size() < 3 || wire->bytes[0] != 0 || wire->bytes[1] != 0 ||
      wire->bytes[2] != 0)
    return std::nullopt;
  Result<AddressPart> part = ParseAddressPart(ConstBytes(wire->bytes).subspan(3));
  if (!part || part->type == addrTypeDomain)
    return std::nullopt;
  Received reply{{part->address(), part->port}, {}};
  // The payload starts behind the 3 header bytes and the address part: at 3 + 7 = 10 for an IPv4
  // source.
  reply.bytes.assign(wire->bytes.begin() + 3 + static_cast<std::ptrdiff_t>(part->size),
                     wire->bytes.end());
  return reply;
}

std::uint16_t FreeUdpPort() {
  asio::io_context io;
  udp::socket socket(io);
  socket.open(udp::v6());
  // Must come before bind, so that the one IPv6 socket claims the port for IPv4 too. The socket
  // closes on return, which leaves the port free to use but not reserved.
  socket.set_option(asio::ip::v6_only(false));
  socket.bind({udp::v6(), 0});
  return socket.local_endpoint().port();
}

} // namespace velkaro::test
