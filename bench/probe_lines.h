#pragma once
// What a measuring tool printed, one "key value" line each: the benchmarks run the probes
// and read their figures this way.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every value each key took, in the order printed (a probe of two sides prints each key twice).
inline std::map<std::string, std::vector<std::string>> probe_lines(const std::string& command) {
  std::map<std::string, std::vector<std::string>> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto space = l.find(' ');
    if (space != std::string::npos) out[l.substr(0, space)].push_back(l.substr(space + 1));
  }
  pclose(p);
  return out;
}

}  // namespace bench
