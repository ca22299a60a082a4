/*
 * Parses address blocks and tests addresses against them. Cidr::Parse wraps Cidr::Read, which
 * clears the host bits before it stores the network, and Contains applies the same mask to the
 * address it is given, so membership comes down to an equality test. Contains reduces mapped
 * addresses to plain IPv4 first, and Read does the same for mapped blocks of /96 and longer.
 */
#include "velkaro/cidr.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace velkaro {
namespace {

// The address's bytes in network order, with only the first length bits kept.
template <std::size_t N>
std::array<unsigned char, N> keepPrefix(std::array<unsigned char, N> bytes, unsigned length) {
  for (std::size_t i = 0; i < N; ++i) {
    // For a /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 20 - 16 = 4 and byte 3 none; 0xFF00 >> 4
    // is 0x0FF0, whose low byte 0xF0 is the mask.
    const unsigned kept = length >= 8 * (i + 1) ? 8 : length > 8 * i ? length - 8 * i : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> kept);
  }
  return bytes;
}

asio::ip::address masked(const asio::ip::address &address, unsigned length) {
  if (address.is_v4())
    return asio::ip::address_v4(keepPrefix(address.to_v4().to_bytes(), length));
  return asio::ip::address_v6(keepPrefix(address.to_v6().to_bytes(), length));
}

} // namespace

asio::ip::address Unmapped(const asio::ip::address &address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

Result<Cidr> Cidr::Parse(std::string_view text) {
  if (std::optional<Cidr> block = Read(text, {}))
    return *block;
  return Error(fmt::format("{:?} is not an address block", text));
}

std::optional<Cidr> Cidr::Read(std::string_view text, Syntax syntax) {
  const std::size_t slash = text.find('/');
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec)
    return std::nullopt;
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned length = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The digits must be consumed to the end, so trailing text fails, and so does a slash with
    // nothing after it.
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
        length > bits || (!syntax.zeroLedLength && digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
  }
  constexpr unsigned mappedPrefix = 96;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // The first 96 bits are the mapped prefix, so a mapped /104 becomes an IPv4 /8.
    if (length >= mappedPrefix)
      return Cidr(masked(Unmapped(address), length - mappedPrefix), length - mappedPrefix);
    if (!syntax.wideMappedBlock)
      return std::nullopt;
  }
  return Cidr(masked(address, length), length);
}

bool Cidr::Contains(const asio::ip::address &address) const {
  const asio::ip::address plain = Unmapped(address);
  return plain.is_v4() == network_.is_v4() && masked(plain, length_) == network_;
}

std::string Cidr::Text() const { return fmt::format("{}/{}", network_.to_string(), length_); }

} // namespace velkaro
