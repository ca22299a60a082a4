#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkaro-server/proxyheader.h"

// Any start of a connection: the parser must not read past it, and what it says must agree
// with itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using velkaro::server::ProxyParse;
  const velkaro::ConstBytes input(data, size);
  const ProxyParse parsed = velkaro::server::ParseProxyHeader(input);
  switch (parsed.status) {
  case ProxyParse::Complete:
    // The same header alone is complete with the same length.
    if (parsed.length > size ||
        velkaro::server::ParseProxyHeader(input.first(parsed.length)).length != parsed.length)
      std::abort();
    break;
  case ProxyParse::Incomplete:
    if (parsed.length <= size)
      std::abort();
    break;
  case ProxyParse::Invalid:
    if (parsed.reason.empty())
      std::abort();
    break;
  }
  return 0;
}
