/*
 * Reads this process's figures from /proc, sysconf and getrlimit and writes them as metric
 * families. The helpers return nullopt when their source can't be opened or parsed, and
 * WriteProcessMetrics then skips that family, header included, and goes on to the next. The stat
 * line is read once and serves both the CPU time and the start time.
 */
#include "velkaro/process.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velkaro {
namespace {

// The fields of /proc/self/stat behind the command name, which may itself hold blanks and
// parentheses; fields()[0] is the state, field 3 of proc(5).
std::optional<std::vector<std::string>> statFields() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line))
    return std::nullopt;
  // Searched from the end, as only numbers and the state letter follow the name: in "42 (a) b) S
  // 1" this finds the second parenthesis and leaves " S 1".
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos)
    return std::nullopt;
  std::istringstream rest(line.substr(end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;)
    fields.push_back(field);
  return fields;
}

// Field n of proc(5), counted from 1 as the manual does.
std::optional<std::uint64_t> statField(const std::vector<std::string> &fields, std::size_t n) {
  // The vector starts at field 3, so field 14 is fields[11]. Testing n < 3 first keeps the
  // unsigned n - 3 from wrapping.
  if (n < 3 || n - 3 >= fields.size())
    return std::nullopt;
  const std::string &field = fields[n - 3];
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // A negative or partly numeric field is refused rather than cut short.
  if (ec != std::errc() || end != field.data() + field.size())
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string key; file >> key;) {
    if (key == "btime") {
      std::uint64_t seconds = 0;
      if (file >> seconds)
        return seconds;
      return std::nullopt;
    }
    // Drops the rest of the line, so that the next word read is again the key that starts a line.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::uint64_t> residentPages() {
  std::ifstream file("/proc/self/statm");
  // statm counts in pages, total size first; size is read only to get to the resident count behind
  // it.
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (file >> size >> resident)
    return resident;
  return std::nullopt;
}

// Every open descriptor but the one this count reads the directory through.
std::optional<std::uint64_t> openDescriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return std::nullopt;
  // Entries are named by descriptor number, so the stream's own number as text is the name to
  // skip.
  const std::string own = std::to_string(::dirfd(dir));
  std::uint64_t count = 0;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own)
      ++count;
  }
  ::closedir(dir);
  return count;
}

} // namespace

void WriteProcessMetrics(Exposition &out) {
  // The times in stat are clock ticks: at 100 a second, 250 user and 50 system ticks make 3
  // seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::optional<std::vector<std::string>> stat = statFields();
  if (stat) {
    const std::optional<std::uint64_t> user = statField(*stat, 14);
    const std::optional<std::uint64_t> system = statField(*stat, 15);
    if (user && system) {
      out.Family("process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
      out.Sample({}, static_cast<double>(*user + *system) / ticks);
    }
  }
  if (const std::optional<std::uint64_t> pages = residentPages()) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample({}, *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  if (const std::optional<std::uint64_t> fds = openDescriptors()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample({}, *fds);
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, which is the one the kernel enforces when a descriptor is opened.
    out.Sample({}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
  const std::optional<std::uint64_t> boot = bootTime();
  if (stat && boot) {
    // Field 22 is the start in ticks after boot: with boot at 1000000 and 500 ticks at 100 a
    // second, the process started at 1000005.
    if (const std::optional<std::uint64_t> start = statField(*stat, 22)) {
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
      out.Sample({}, static_cast<double>(*boot) + static_cast<double>(*start) / ticks);
    }
  }
}

} // namespace velkaro
