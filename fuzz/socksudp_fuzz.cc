// velkaro-client's reading of an application's SOCKS5 UDP request header.
#include <cstdint>
#include <cstdlib>

#include "velkaro-client/socks5.h"
#include "velkaro/addresspart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const velkaro::ConstBytes datagram(data, size);
  velkaro::Result<velkaro::ConstBytes> payload = velkaro::client::socksUdpPayload(datagram);
  if (!payload)
    return 0;
  // Taken only whole and unfragmented; what goes on is all behind RSV and FRAG, and starts with
  // an address part.
  if (size < 3 || data[2] != 0 || payload->data() != data + 3 || payload->size() != size - 3 ||
      !velkaro::ParseAddressPart(*payload))
    std::abort();
  return 0;
}
