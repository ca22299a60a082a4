/*
 * Turns command-line arguments into values stored straight through the pointers given when the
 * options were defined, and produces the usage listing. Options must be defined before parsing,
 * because defining one writes its default to the target, which a later parse then overwrites.
 * Parsing looks up each name, converts the value according to the option's kind and stops at the
 * first failure; targets set before that keep their new values. Quote renders text values both in
 * the listing and in error messages, so unprintable bytes reach the terminal escaped there.
 */
#include "velkaro/flags.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace velkaro {
namespace {

constexpr const char *parseError = "parse error";
constexpr const char *rangeError = "value out of range";

// The value counts only while error is null; a successful return leaves error at its default.
struct Converted {
  std::int64_t value = 0;
  const char *error = nullptr;
};

// Signed 64-bit decimal, "0x"/"0X" hexadecimal or leading-"0" octal, with an optional sign. The
// first fault met from the left decides between a parse error and a range error.
Converted parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return {0, parseError};
  unsigned base = 10;
  // A lone "0" skips this and is read as decimal zero. "010" gives 8, while "08" is a parse error
  // because 8 is no octal digit.
  if (text.size() > 1 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') {
      base = 16;
      text.remove_prefix(2);
      if (text.empty())
        return {0, parseError};
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  // The negative range reaches one further than the positive one, so the sign has to be known
  // before the digits are checked.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return {0, parseError};
    if (digit >= base)
      return {0, parseError};
    // Tests before multiplying, so that magnitude never wraps. For a positive decimal, after
    // 922337203685477580 a 7 still fits, as (limit - 7) / 10 is that same number; with an 8 the
    // quotient is one less and the result is a range error.
    if (magnitude > (limit - digit) / base)
      return {0, rangeError};
    magnitude = magnitude * base + digit;
  }
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (negative)
    return {magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude)};
  return {static_cast<std::int64_t>(magnitude)};
}

// Only these exact spellings count; "yes", "tRUE" or an empty text gives nullopt.
std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes)
      return true;
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no)
      return false;
  return std::nullopt;
}

// Length of the well-formed UTF-8 sequence at the start of text, 0 if it is not one; cp receives
// the code point.
size_t utf8Sequence(std::string_view text, char32_t &cp) {
  // Reads the first byte unchecked, so text must not be empty.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length)
    return 0;
  // The shift leaves just the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for two,
  // three or four bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: a smaller code point was encoded in more bytes than it needs, as C0 80 is
  // for 0. Surrogates and values above 0x10FFFF are refused too.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

} // namespace

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    size_t used = 1;
    switch (c) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\a':
      quoted += "\\a";
      break;
    case '\b':
      quoted += "\\b";
      break;
    case '\f':
      quoted += "\\f";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    case '\v':
      quoted += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        quoted += static_cast<char>(c);
      } else if (char32_t cp; c >= 0x80 && (used = utf8Sequence(text, cp)) > 0) {
        if (cp < 0xA0) // C1 controls
          quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else
          quoted += text.substr(0, used);
      } else {
        // A failed decode left used at 0, which would keep the loop on the same byte forever. Just
        // one byte is escaped, and decoding resumes at the next.
        used = 1;
        quoted += fmt::format("\\x{:02x}", c);
      }
    }
    text.remove_prefix(used);
  }
  quoted += '"';
  return quoted;
}

void OptionSet::Switch(std::string name, bool *target, bool value, std::string help) {
  *target = value;
  // Parse picks the variant's pointer type by kind, so the two must agree here or std::get throws.
  options_.push_back(
      {std::move(name), OptionKind::Switch, value ? "true" : "false", std::move(help), target});
}

void OptionSet::Integer(std::string name, std::int64_t *target, std::int64_t value,
                        std::string help) {
  *target = value;
  options_.push_back(
      {std::move(name), OptionKind::Integer, std::to_string(value), std::move(help), target});
}

void OptionSet::Text(std::string name, std::string *target, std::string value, std::string help) {
  // Quoted first, because the next statement moves value away.
  std::string shown = Quote(value);
  *target = std::move(value);
  options_.push_back(
      {std::move(name), OptionKind::Text, std::move(shown), std::move(help), target});
}

const Option *OptionSet::find(std::string_view name) const {
  // If a name is defined twice, the first definition is the one found. The pointer returned lasts
  // until another option is defined, which may reallocate options_.
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option &option) { return option.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

ParseOutcome OptionSet::Parse(std::span<const std::string> args) {
  auto failed = [](std::string message) {
    return ParseOutcome{ParseOutcome::Failed, std::move(message)};
  };
  while (!args.empty()) {
    const std::string &arg = args.front();
    if (arg.size() < 2 || arg[0] != '-')
      break; // the first non-option, a lone "-" included
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--")
      break;
    std::string_view name = std::string_view(arg).substr(hyphens);
    // Rejects arguments such as "---x" and "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failed(fmt::format("bad flag syntax: {}", arg));
    args = args.subspan(1);

    // Kept apart from an empty value: "-name=" supplies an empty text, whereas "-name" supplies
    // none and may take the next argument.
    std::optional<std::string_view> value;
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Option *option = find(name);
    // Help is recognised only after the lookup fails, so an option defined as "help" or "h" takes
    // precedence.
    if (option == nullptr) {
      if (name == "help" || name == "h")
        return {ParseOutcome::HelpAsked, {}};
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }

    if (option->kind == OptionKind::Switch) {
      // A bare switch means true. In "-v false" the switch is turned on and parsing then stops at
      // "false", a non-option.
      std::optional<bool> on = value ? parseBoolean(*value) : true;
      if (!on)
        return failed(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, parseError));
      *std::get<bool *>(option->target) = *on;
      given_.push_back(option->name);
      continue;
    }

    if (!value) {
      if (args.empty())
        return failed(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args.front();
      args = args.subspan(1);
    }
    if (option->kind == OptionKind::Text) {
      *std::get<std::string *>(option->target) = std::string(*value);
      given_.push_back(option->name);
      continue;
    }
    Converted number = parseInteger(*value);
    if (number.error != nullptr)
      return failed(
          fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, number.error));
    *std::get<std::int64_t *>(option->target) = number.value;
    // A repeated option is listed again here, and its last value stays in the target.
    given_.push_back(option->name);
  }
  return {ParseOutcome::Parsed, {}};
}

bool OptionSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string OptionSet::Usage(std::string_view program) const {
  // Sorting pointers leaves options_ in definition order.
  std::vector<const Option *> sorted;
  for (const Option &option : options_)
    sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option *a, const Option *b) { return a->name < b->name; });
  std::string usage = fmt::format("Usage of {}:\n", program);
  for (const Option *option : sorted)
    usage += fmt::format("  -{}={}: {}\n", option->name, option->defaultText, option->help);
  return usage;
}

bool ParseCommandLine(OptionSet &options, int argc, char **argv, std::string_view command) {
  // With argc 0 both ends of the range are argv, so args is empty and argv[0] is not read.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = options.Parse(args);
  if (parsed.status == ParseOutcome::Parsed)
    return true;
  std::string text = parsed.status == ParseOutcome::Failed ? parsed.message + "\n" : "";
  text += options.Usage(argc > 0 ? std::string_view(argv[0]) : command);
  // Passed as an argument rather than as the format string, since braces in the text would
  // otherwise be read as placeholders.
  fmt::print(stderr, "{}", text);
  return false;
}

} // namespace velkaro
