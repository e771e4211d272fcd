#pragma once
// Who is here and how they are shown: names and colours the session knows for each person.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo_ui/color.h"

namespace ruvo_ui {

struct PresenceParticipant {
  std::string id;
  std::string name;
  std::optional<Color> color;
};

struct PresenceCtx {
  std::optional<std::string> self_id;
  std::optional<std::string> self_display_name;
  std::vector<PresenceParticipant> participants;

  std::optional<std::string> self_name() const { return self_display_name; }
  // The participant's own colour when the session assigned one, else the per-id colour.
  Color color_for(std::string_view id) const;
};

namespace presence {
// A stable colour for any id, the same on every machine.
Color user_color(std::string_view id);
}  // namespace presence

}  // namespace ruvo_ui
