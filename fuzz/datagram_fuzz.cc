// The server's decoder of a client's datagram, for every method: the first input byte picks the
// method, the rest is the datagram as it arrives.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "velkaro/datagram.h"

namespace {

using velkaro::cipherMethod;
using velkaro::DatagramCipher;

// A broken invariant is a crash, so that the fuzzer keeps the input.
void check(bool condition) {
  if (!condition)
    std::abort();
}

DatagramCipher &cipherFor(std::size_t pick) {
  // Keyed once per method: the table's derivation alone takes milliseconds.
  static std::map<std::size_t, DatagramCipher> made;
  auto found = made.find(pick);
  if (found == made.end()) {
    auto row = std::next(cipherMethod.begin(), static_cast<std::ptrdiff_t>(pick));
    auto port = velkaro::NewCipher(row->first, "fuzz");
    check(static_cast<bool>(port));
    auto cipher = DatagramCipher::Make(**port);
    check(static_cast<bool>(cipher));
    found = made.emplace(pick, std::move(*cipher)).first;
  }
  return found->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  DatagramCipher &cipher = cipherFor(data[0] % cipherMethod.size());
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  velkaro::Result<velkaro::OpenedDatagram> opened = velkaro::OpenDatagram(cipher, datagram);
  if (!opened) {
    check(opened.error() == velkaro::errc::addr_type ||
          opened.error() == velkaro::errc::unexpected_eof);
    return 0;
  }
  // Every part lies inside the datagram, one behind the other, and together they are all of it.
  const velkaro::OpenedDatagram &d = *opened;
  check(d.iv.size() == cipher.ivLen() && d.iv.data() == datagram.data());
  check(d.payload.data() == datagram.data() + d.iv.size() + d.destination.size);
  check(d.iv.size() + d.destination.size + d.payload.size() == datagram.size());
  check(d.destination.type == velkaro::addrTypeIPv4 ||
        d.destination.type == velkaro::addrTypeIPv6 ||
        d.destination.type == velkaro::addrTypeDomain);

  // What was opened, sealed again, opens to the same destination and payload.
  std::vector<std::uint8_t> plain(datagram.begin() + static_cast<std::ptrdiff_t>(d.iv.size()),
                                  datagram.end());
  std::vector<std::uint8_t> again(cipher.ivLen());
  again.insert(again.end(), plain.begin(), plain.end());
  check(!cipher.Seal(again));
  velkaro::Result<velkaro::OpenedDatagram> reopened = velkaro::OpenDatagram(cipher, again);
  check(static_cast<bool>(reopened));
  check(std::vector<std::uint8_t>(again.begin() + static_cast<std::ptrdiff_t>(cipher.ivLen()),
                                  again.end()) == plain);
  return 0;
}
