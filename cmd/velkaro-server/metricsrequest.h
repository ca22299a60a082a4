#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <http_parser.h>

namespace velkaro::server {

// The most of a request the metrics endpoint reads: its request line and headers together.
inline constexpr std::size_t maxMetricsRequest = 8 << 10;

// One request to the metrics endpoint, parsed (http-parser) as its bytes come. Nothing of a
// header is kept: no header changes the answer, Range included. The body, if any, is not read.
class MetricsRequest {
public:
  enum class State { incomplete, complete, bad };

  MetricsRequest();
  MetricsRequest(const MetricsRequest &) = delete;
  MetricsRequest &operator=(const MetricsRequest &) = delete;

  // Parses the bytes that came next; complete once the headers have ended.
  State Feed(std::span<const char> bytes);

  // Once complete: GET or HEAD, and the path of the target, without its query.
  bool get() const { return parser_.method == HTTP_GET; }
  bool head() const { return parser_.method == HTTP_HEAD; }
  const std::string &path() const { return path_; }
  // The request line has ended: a request over the bound then has too many header bytes (431)
  // rather than too long a target (414).
  bool lineEnded() const { return lineEnded_; }

private:
  static int onUrl(http_parser *parser, const char *at, std::size_t length);
  static int onHeaderField(http_parser *parser, const char *at, std::size_t length);
  static int onHeadersComplete(http_parser *parser);
  static MetricsRequest &of(http_parser *parser);

  http_parser parser_;
  std::string target_; // within the bound, as the bytes are
  std::string path_;
  bool lineEnded_ = false;
  bool headersEnded_ = false;
};

} // namespace velkaro::server
