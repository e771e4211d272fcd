#pragma once

#include "ruvo_ui/launch.h"

namespace chat {

inline constexpr std::string_view app_id = "io.ruvo.chat";

ruvo_ui::launch::Description launch_description();

// The document-open hook: the document file in the data directory, or one in memory when
// there is no data directory.
ruvo_ui::persist::Handle open_document(const ruvo_ui::persist::Owner& owner, const ruvo_ui::persist::Options& options);

}  // namespace chat
