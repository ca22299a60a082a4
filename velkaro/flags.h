#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkaro {

enum class OptionKind { Switch, Integer, Text };

// One defined option: its name without hyphens, what it holds, the default as the usage listing
// shows it, its help text and where a given value goes.
struct Option {
  std::string name;
  OptionKind kind;
  std::string defaultText;
  std::string help;
  std::variant<bool *, std::int64_t *, std::string *> target;
};

// What parsing came to. On failure, message is the one line that says why.
struct ParseOutcome {
  enum Status { Parsed, HelpAsked, Failed } status;
  std::string message;
};

// Command-line options written "-name", "--name", "-name value" or "-name=value". Switches never
// take the next argument; parsing stops at the first non-option or after "--". Defining an
// option stores its default in the target.
class OptionSet {
public:
  void Switch(std::string name, bool *target, bool value, std::string help);
  void Integer(std::string name, std::int64_t *target, std::int64_t value, std::string help);
  void Text(std::string name, std::string *target, std::string value, std::string help);

  // Arguments are those after the program path.
  ParseOutcome Parse(std::span<const std::string> args);

  // Whether the arguments parsed gave the option a value, its default aside.
  bool Given(std::string_view name) const;

  // "Usage of <program>:" and one line per option, sorted by name.
  std::string Usage(std::string_view program) const;

private:
  const Option *find(std::string_view name) const;

  std::vector<Option> options_;
  std::vector<std::string> given_;
};

// Parses the arguments after the program path (argv[0], or command when there is none). On a
// failure or a request for help it writes the failure's line and the usage listing to standard
// error and returns false: the command then ends with exit status 2.
bool ParseCommandLine(OptionSet &options, int argc, char **argv, std::string_view command);

// A text in double quotes with backslash escapes for quotes, backslashes and unprintable bytes.
std::string Quote(std::string_view text);

} // namespace velkaro
