#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "velkaro/histogram.h"

namespace velkaro {

// Writes metrics in the Prometheus text exposition format 0.0.4: each family's HELP and TYPE
// lines, then its samples.
class Exposition {
public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family; the samples written after it carry its name. type is "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(Labels labels, std::uint64_t value);
  void Sample(Labels labels, double value);

  // A whole family of type histogram over the totals' buckets, without labels.
  template <const auto &Bounds>
  void Histogram(std::string_view name, std::string_view help,
                 const HistogramTotalsOver<Bounds> &totals) {
    histogram(name, help, Bounds, totals.buckets, totals.count, totals.sum);
  }

  // The text so far, and a fresh start.
  std::string Take();

  // The MIME type a scrape is answered with.
  static constexpr std::string_view contentType = "text/plain; version=0.0.4; charset=utf-8";

private:
  void labels(Labels labels);
  void histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const std::uint64_t> buckets, std::uint64_t count, double sum);

  fmt::memory_buffer text_;
  std::string family_;
};

} // namespace velkaro
