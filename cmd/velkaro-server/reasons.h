#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "velkaro/accepterror.h"
#include "velkaro/error.h"

namespace velkaro::server {

// Why a request header could not be read, one kind for each reason the log line tells apart.
// shed: the server closed the connection to make room when descriptors ran out. proxy_header: a
// load balancer's connection did not start with a valid PROXY header. replay_unavailable: the
// shared replay memory did not answer and "replay_redis_fail" is "closed".
enum class RequestReason {
  eof,
  unexpected_eof,
  timeout,
  addr_type,
  repeated_iv,
  reset,
  shed,
  proxy_header,
  replay_unavailable,
  other
};

// Each reason's label in the metrics and the failure of the system's own that it stands for,
// whose message is the log line's text; the others are the platform's errors, whose text is the
// platform's. In the order of RequestReason.
struct RequestReasonEntry {
  RequestReason reason;
  std::string_view label;
  std::optional<errc> code;
};
inline constexpr std::array<RequestReasonEntry, 10> requestReasons = {{
    {RequestReason::eof, "eof", errc::eof},
    {RequestReason::unexpected_eof, "unexpected_eof", errc::unexpected_eof},
    {RequestReason::timeout, "timeout", errc::timeout},
    {RequestReason::addr_type, "addr_type", errc::addr_type},
    {RequestReason::repeated_iv, "repeated_iv", errc::repeated_iv},
    {RequestReason::reset, "reset", std::nullopt},
    {RequestReason::shed, "shed", std::nullopt},
    {RequestReason::proxy_header, "proxy_header", errc::proxy_header},
    {RequestReason::replay_unavailable, "replay_unavailable", errc::replay_unavailable},
    {RequestReason::other, "other", std::nullopt},
}};
static_assert([] {
  for (std::size_t i = 0; i < requestReasons.size(); ++i)
    if (static_cast<std::size_t>(requestReasons[i].reason) != i)
      return false;
  return requestReasons.back().reason == RequestReason::other;
}());
inline constexpr std::array<std::string_view, requestReasons.size()> requestReasonLabels = [] {
  std::array<std::string_view, requestReasons.size()> labels;
  for (std::size_t i = 0; i < requestReasons.size(); ++i)
    labels[i] = requestReasons[i].label;
  return labels;
}();

// Why the destination could not be reached. timeout: connect_timeout passed before any attempt
// connected.
enum class DialReason { refused, unreachable, resolve, descriptors, not_allowed, timeout, other };
inline constexpr std::array<std::string_view, 7> dialReasonLabels = {
    "refused", "unreachable", "resolve", "descriptors", "not_allowed", "timeout", "other"};

// Why a datagram was dropped. short: too short for IV and address part; evicted: associations
// ended to make room for a new client.
enum class UdpDropReason { short_, addr_type, repeated_iv, forbidden, resolve, send, evicted };
inline constexpr std::array<std::string_view, 7> udpDropReasonLabels = {
    "short", "addr_type", "repeated_iv", "forbidden", "resolve", "send", "evicted"};
// Why a tunnel ended in an error: a connection reset (or a write to one that was), the read or
// write time-out, or any other failure.
enum class RelayReason { reset, timeout, other };
inline constexpr std::array<std::string_view, 3> relayReasonLabels = {"reset", "timeout", "other"};

RequestReason requestReason(const Error &err);
RelayReason relayReason(const Error &err);
DialReason dialReason(const Error &err);

constexpr std::size_t index(RequestReason reason) { return static_cast<std::size_t>(reason); }
constexpr std::size_t index(DialReason reason) { return static_cast<std::size_t>(reason); }
constexpr std::size_t index(UdpDropReason reason) { return static_cast<std::size_t>(reason); }
constexpr std::size_t index(RelayReason reason) { return static_cast<std::size_t>(reason); }

} // namespace velkaro::server
