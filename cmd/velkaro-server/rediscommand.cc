#include "velkaro-server/rediscommand.h"

#include <charconv>
#include <iterator>

namespace velkaro::server {
namespace {

// A line that gives a count: of a command's arguments, or of an argument's bytes.
void appendLength(std::string &out, char kind, std::size_t n) {
  char digits[24];
  char *end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(1, kind).append(digits, end).append("\r\n");
}

} // namespace

RedisCommand &RedisCommand::Arg(std::string_view arg) {
  appendLength(args_, '$', arg.size());
  args_.append(arg).append("\r\n");
  ++count_;
  return *this;
}

RedisCommand &RedisCommand::Arg(std::uint64_t number) {
  char digits[24];
  const char *end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  return Arg(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::string RedisCommand::Formatted() && {
  std::string count;
  appendLength(count, '*', count_);
  return std::move(args_.insert(0, count));
}

} // namespace velkaro::server
