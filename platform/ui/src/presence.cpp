#include "ruvo_ui/presence.h"

#include <cstdint>

#include "ruvo_ui/theme.h"

namespace ruvo_ui {

// A colour set on the matching participant wins; otherwise one is picked from the id alone.
Color PresenceCtx::color_for(std::string_view id) const {
  for (const auto& p : participants) {
    if (p.id == id && p.color) return *p.color;
  }
  return presence::user_color(id);
}

Color presence::user_color(std::string_view id) {
  // FNV-1a: stable across runs and machines, unlike std::hash.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The dark theme's avatar palette is built once and indexed by the hash modulo its size.
  static const Theme palette = Theme::dark();
  return palette.avatar[h % palette.avatar.size()];
}

}  // namespace ruvo_ui
