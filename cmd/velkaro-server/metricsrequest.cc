/*
 * Runs a request's bytes through http-parser as they arrive, its callbacks gathering the target
 * and noting how far parsing got, then cuts the path out of the target once the headers have
 * ended.
 */
#include "velkaro-server/metricsrequest.h"

namespace velkaro::server {

MetricsRequest::MetricsRequest() {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

MetricsRequest &MetricsRequest::of(http_parser *parser) {
  return *static_cast<MetricsRequest *>(parser->data);
}

int MetricsRequest::onUrl(http_parser *parser, const char *at, std::size_t length) {
  // A target split over two reads arrives in pieces, so each is appended.
  of(parser).target_.append(at, length);
  return 0;
}

int MetricsRequest::onHeaderField(http_parser *parser, const char *, std::size_t) {
  of(parser).lineEnded_ = true;
  return 0;
}

// The parser stops here, so that a body is never parsed.
int MetricsRequest::onHeadersComplete(http_parser *parser) {
  MetricsRequest &request = of(parser);
  request.lineEnded_ = true;
  request.headersEnded_ = true;
  http_parser_pause(parser, 1);
  return 0;
}

MetricsRequest::State MetricsRequest::Feed(std::span<const char> bytes) {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = onUrl;
    s.on_header_field = onHeaderField;
    s.on_headers_complete = onHeadersComplete;
    return s;
  }();
  http_parser_execute(&parser_, &settings, bytes.data(), bytes.size());
  // Tested before the parser's error: the pause in onHeadersComplete leaves HPE_PAUSED there, so
  // the other order would call every whole request bad.
  if (headersEnded_) {
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(target_.data(), target_.size(), 0, &url) != 0 ||
        !(url.field_set & (1 << UF_PATH)))
      return State::bad;
    // A target of /metrics?x=1 gives the path /metrics.
    path_ = target_.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    return State::complete;
  }
  if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK)
    return State::bad;
  return State::incomplete;
}

} // namespace velkaro::server
