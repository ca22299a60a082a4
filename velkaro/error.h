#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace velkaro {

// The system's own failure codes; their messages are what peers and operators see in the logs.
enum class errc {
  eof = 1,                 // the stream ended before any byte of a read arrived
  unexpected_eof,          // the stream ended part-way through a read of a fixed size
  timeout,                 // a read or write deadline passed
  repeated_iv,             // a client's IV was seen before: a replayed or reflected stream
  destination_not_allowed, // every address of a destination is forbidden
  addr_type,               // a request header named an address type that does not exist
  proxy_header,            // a load balancer's connection did not start with a PROXY header
  replay_unavailable,      // the shared replay memory did not answer, and refusing was asked for
};

const std::error_category &velkaro_category();

inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), velkaro_category()}; }

// An operation's failure: a platform or system error code, or a message of its own. The default
// value means success.
class Error {
public:
  Error() = default;
  Error(std::error_code code) : code_(code) {}
  Error(errc e) : code_(make_error_code(e)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A code that callers can tell apart, with a message that says more than the code's own.
  Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ || !message_.empty(); }
  const std::error_code &code() const { return code_; }
  std::string message() const { return message_.empty() ? code_.message() : message_; }

  friend bool operator==(const Error &e, errc c) { return e.code_ == make_error_code(c); }

private:
  std::error_code code_;
  std::string message_;
};

// A value or the error that stands in its place.
template <class T> class Result {
public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  explicit operator bool() const { return value_.has_value(); }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  const Error &error() const { return error_; }

private:
  std::optional<T> value_;
  Error error_;
};

} // namespace velkaro

template <> struct std::is_error_code_enum<velkaro::errc> : std::true_type {};

template <> struct fmt::formatter<velkaro::Error> : fmt::formatter<std::string_view> {
  auto format(const velkaro::Error &e, format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
