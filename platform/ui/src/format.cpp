#include "ruvo_ui/format.h"

#include <fmt/format.h>

namespace ruvo_ui::format {

std::string bytes(uint64_t count) {
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  if (count < 1024) return fmt::format("{} B", count);
  double value = static_cast<double>(count);
  int unit = -1;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // One decimal while it still says something ("8.3 KB"), none past ten ("83 KB").
  if (value < 10.0) {
    std::string s = fmt::format("{:.1f}", value);
    if (s == "10.0") return fmt::format("10 {}", units[unit]);
    return fmt::format("{} {}", s, units[unit]);
  }
  return fmt::format("{:.0f} {}", value, units[unit]);
}

}  // namespace ruvo_ui::format
