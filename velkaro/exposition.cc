/*
 * Builds a page of metrics as text in one growing buffer. Family writes the header lines and
 * remembers the name that each later Sample starts its line with, so it has to come first. A
 * histogram is written as a whole family in one call, and Take hands over the text and empties the
 * buffer.
 */
#include "velkaro/exposition.h"

#include <cmath>
#include <iterator>

namespace velkaro {
namespace {

// HELP texts escape the backslash and the newline; label values the double quote as well.
void escaped(fmt::memory_buffer &out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\')
      fmt::format_to(std::back_inserter(out), "\\\\");
    else if (c == '\n')
      fmt::format_to(std::back_inserter(out), "\\n");
    else if (c == '"' && quote)
      fmt::format_to(std::back_inserter(out), "\\\"");
    else
      out.push_back(c);
  }
}

} // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  family_ = name;
  fmt::format_to(std::back_inserter(text_), "# HELP {} ", name);
  escaped(text_, help, false);
  fmt::format_to(std::back_inserter(text_), "\n# TYPE {} {}\n", name, type);
}

void Exposition::labels(Labels labels) {
  text_.append(family_);
  if (labels.size() == 0)
    return;
  // The first label is preceded by the opening brace and later ones by a comma, as in
  // {a="1",b="2"}.
  char separator = '{';
  for (const auto &[name, value] : labels) {
    fmt::format_to(std::back_inserter(text_), "{}{}=\"", separator, name);
    escaped(text_, value, true);
    text_.push_back('"');
    separator = ',';
  }
  text_.push_back('}');
}

void Exposition::Sample(Labels labels, std::uint64_t value) {
  this->labels(labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Sample(Labels labels, double value) {
  this->labels(labels);
  // fmt would write nan and inf, but the format spells them NaN, +Inf and -Inf.
  if (std::isnan(value))
    fmt::format_to(std::back_inserter(text_), " NaN\n");
  else if (std::isinf(value))
    fmt::format_to(std::back_inserter(text_), " {}Inf\n", value < 0 ? '-' : '+');
  else
    fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

// Counts are written as given, without adding them up, and buckets needs an entry for each bound.
// The +Inf line repeats count, as that bucket holds every observation.
void Exposition::histogram(std::string_view name, std::string_view help,
                           std::span<const double> bounds, std::span<const std::uint64_t> buckets,
                           std::uint64_t count, double sum) {
  Family(name, "histogram", help);
  for (std::size_t i = 0; i < bounds.size(); ++i)
    fmt::format_to(std::back_inserter(text_), "{}_bucket{{le=\"{}\"}} {}\n", name, bounds[i],
                   buckets[i]);
  fmt::format_to(std::back_inserter(text_), "{}_bucket{{le=\"+Inf\"}} {}\n", name, count);
  fmt::format_to(std::back_inserter(text_), "{}_sum {}\n{}_count {}\n", name, sum, name, count);
}

// The family name outlives the text, so a new page has to begin with Family again.
std::string Exposition::Take() {
  std::string text = fmt::to_string(text_);
  text_.clear();
  return text;
}

} // namespace velkaro
