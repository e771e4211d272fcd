#pragma once

#include <cstdint>
#include <string>

namespace ruvo_ui::format {

// A byte count as people read it: "512 B", "8.3 KB", "84 KB", "1.5 MB" (powers of 1024).
std::string bytes(uint64_t count);

}  // namespace ruvo_ui::format
