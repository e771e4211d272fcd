#pragma once

#include "ruvo_ui/launch.h"

namespace chat {

inline constexpr std::string_view app_id = "io.ruvo.chat";

ruvo_ui::launch::Description launch_description();

}  // namespace chat
