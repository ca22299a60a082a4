#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkaro-server/metricsrequest.h"

namespace {

using velkaro::server::maxMetricsRequest;
using velkaro::server::MetricsRequest;

struct Seen {
  MetricsRequest::State state;
  bool get, head, lineEnded;
  std::string path;
};

// The request in reads of at most piece bytes, within the endpoint's bound, until it is
// complete or bad.
Seen parse(std::span<const char> bytes, std::size_t piece) {
  MetricsRequest request;
  MetricsRequest::State state = MetricsRequest::State::incomplete;
  bytes = bytes.first(std::min(bytes.size(), maxMetricsRequest));
  for (std::size_t at = 0; at < bytes.size() && state == MetricsRequest::State::incomplete;
       at += piece)
    state = request.Feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  const bool complete = state == MetricsRequest::State::complete;
  return {state, complete && request.get(), complete && request.head(), request.lineEnded(),
          complete ? request.path() : std::string()};
}

} // namespace

// Any bytes a client sends: read whole or in small pieces the parser says the same, and a path
// it finds is part of what came.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::span<const char> bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  const Seen whole = parse(bytes, bytes.size() + 1);
  const Seen split = parse(bytes, piece);
  if (whole.state != split.state || whole.get != split.get || whole.head != split.head ||
      whole.path != split.path)
    std::abort();
  if (whole.state == MetricsRequest::State::complete &&
      (whole.path.size() > bytes.size() || !whole.lineEnded))
    std::abort();
  return 0;
}
