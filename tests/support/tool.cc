#include "support/tool.h"

#include <chrono>
#include <sstream>

#include "support/process.h"

namespace velkaro::test {

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const std::filesystem::path &dir) {
  Process tool(program, args, dir.string());
  std::optional<ExitStatus> status = tool.WaitExit(std::chrono::seconds(30));
  return {status ? status->exitCode : -1, tool.Stdout(), tool.Stderr()};
}

std::map<std::string, double> Samples(const std::string &scrape) {
  std::map<std::string, double> values;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#')
      continue;
    const std::size_t blank = line.rfind(' ');
    values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return values;
}

} // namespace velkaro::test
