/*
 * Sorts an error into one of the few reasons told apart for its stage: reading the request,
 * dialling the destination or relaying. Each function returns at the first test that matches and
 * falls back to other, so an unknown error still has a reason.
 */
#include "velkaro-server/reasons.h"

#include <cerrno>

#include <asio/error.hpp>

#include "velkaro/areschannel.h"

namespace velkaro::server {
namespace {

// Values such as ECONNRESET have their errno meaning only in this category, so it is checked
// before a value is compared.
bool isSystem(const std::error_code &code) {
  return code.category() == asio::error::get_system_category();
}

} // namespace

RequestReason requestReason(const Error &err) {
  // Entries without a code cannot match here; reset and shed are told by the tests below.
  for (const RequestReasonEntry &entry : requestReasons)
    if (entry.code && err == *entry.code)
      return entry.reason;
  const std::error_code &code = err.code();
  if (isSystem(code) && code.value() == ECONNRESET)
    return RequestReason::reset;
  // Nothing but the shedding of header waits closes a connection while its header is read.
  if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor)
    return RequestReason::shed;
  return RequestReason::other;
}

RelayReason relayReason(const Error &err) {
  const std::error_code &code = err.code();
  if (err == errc::timeout)
    return RelayReason::timeout;
  if (isSystem(code) && (code.value() == ECONNRESET || code.value() == EPIPE))
    return RelayReason::reset;
  return RelayReason::other;
}

DialReason dialReason(const Error &err) {
  const std::error_code &code = err.code();
  if (err == errc::destination_not_allowed)
    return DialReason::not_allowed;
  if (err == errc::timeout)
    return DialReason::timeout;
  if (code.category() == ares_category() || code.category() == asio::error::get_netdb_category() ||
      code.category() == asio::error::get_addrinfo_category())
    return DialReason::resolve;
  // Stands before the switch, which has no case for this and would answer other.
  if (OutOfDescriptors(code))
    return DialReason::descriptors;
  if (!isSystem(code))
    return DialReason::other;
  switch (code.value()) {
  case ECONNREFUSED:
    return DialReason::refused;
  case ENETUNREACH:
  case EHOSTUNREACH:
  case ENETDOWN:
  case EHOSTDOWN:
  // The system's own giving up on a connection, not the connect_timeout that errc::timeout stands
  // for above.
  case ETIMEDOUT:
    return DialReason::unreachable;
  }
  return DialReason::other;
}

} // namespace velkaro::server
