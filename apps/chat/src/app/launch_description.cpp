#include "app/launch_description.h"

#include <cstdio>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "app/screenshot.h"
#include "doc/data_dir.h"
#include "ruvo_ui/app.h"
#include "share/shared_workspace.h"

namespace chat {

ruvo_ui::persist::Handle open_document_file(const std::filesystem::path& file) {
  auto session = ruvo_ui::persist::open_migrating({std::string(app_id)}, {}, file);
  // In a workspace shared with other devices, what the window writes is signed as this
  // device, or the others would refuse it.
  if (session->path()) {
    if (auto signing = sign_as_this_device(session->doc(), data_dir_of(file)); !signing) {
      std::fprintf(stderr, "ruvo-chat: %s\n", signing.error().c_str());
    }
  }
  return session;
}

ruvo_ui::persist::Handle open_document(const ruvo_ui::persist::Owner& owner, const ruvo_ui::persist::Options& options) {
  if (auto dir = resolve_data_dir()) return open_document_file(*dir / document_file_name);
  return ruvo_ui::persist::open(owner, options);
}

ruvo_ui::launch::Description launch_description() {
  ruvo_ui::launch::Description d;
  d.app_id = std::string(app_id);
  d.screenshot_scenes = {"narrow",
                         "history",
                         "compact",
                         "starter",
                         "people",
                         "thread-narrow",
                         "collaboration",
                         "context",
                         "msgmenu",
                         "attach",
                         "attach-loading",
                         "attach-error",
                         "edit",
                         "composer",
                         "call",
                         "share",
                         "floating-call-attached",
                         "floating-call",
                         "floating-call-hover",
                         "floating-call-returning",
                         "floating-call-returned"};
  d.root_widget = [](ruvo_ui::App& app) { return std::unique_ptr<ruvo_ui::Widget>(ChatApp::create(app)); };
  d.register_actions = [](ruvo_ui::App& app) { register_chat_actions(app.action_registry_mut()); };
  d.screenshot = render_screenshot;
  d.window_size = [] { return ruvo_ui::launch::WindowSize{1280, 800}; };
  d.open_document = open_document;
  d.frameless = false;
  d.save_document = true;
  d.expose_accessibility = true;
  return d;
}

}  // namespace chat
