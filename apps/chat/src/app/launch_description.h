#pragma once

#include "ruvo_ui/launch.h"

namespace chat {

inline constexpr std::string_view app_id = "io.ruvo.chat";

ruvo_ui::launch::Description launch_description();

// The document-open hook: the document file in the data directory, or one in memory when
// there is no data directory.
ruvo_ui::persist::Handle open_document(const ruvo_ui::persist::Owner& owner, const ruvo_ui::persist::Options& options);
// The document file at `file`, signing what is written as this device where the workspace
// is shared with others.
ruvo_ui::persist::Handle open_document_file(const std::filesystem::path& file);

}  // namespace chat
