/*
 * Builds the launch description that the UI framework starts the chat app from: its id, screenshot
 * scenes, root widget, actions, window and document hooks. A `--join INVITE` argument is checked
 * and removed by take_join before the document opens. open_document then prepares the join on the
 * document file in the data directory, and keeps either the path it set aside or a failure notice
 * in this file's state. The root widget, built after that, hands the notice over once and passes
 * the set-aside path to the chat view.
 */
#include "app/launch_description.h"

#include <algorithm>
#include <cstdio>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "app/screenshot.h"
#include "doc/data_dir.h"
#include "ruvo_ui/app.h"
#include "share/joining.h"
#include "share/shared_workspace.h"

namespace chat {

namespace {

// An invite given on the command line, taken up as the document opens, and what the person
// is told of it once the window is there.
std::optional<std::string> join_at_start;
// Cleared by the root widget as it passes the notice on, so it is told at most once.
std::optional<std::string> start_notice;
// Set only when prepare_join succeeds. The root widget passes it to tell_kept_aside whether or not
// it is set.
std::optional<std::filesystem::path> set_aside_at_start;

// Only the first `--join` counts. With none, args are left as they are and the call succeeds. A
// missing or unparsable invite returns an error and leaves args untouched.
base::Result<void> take_join(std::vector<std::string>& args) {
  const auto at = std::find(args.begin(), args.end(), "--join");
  if (at == args.end()) return {};
  if (at + 1 == args.end()) return base::err("--join needs the invite you were sent");
  // The trimmed text is what gets validated and stored, so stray surrounding characters in a
  // pasted invite don't fail parsing.
  const std::string text(trim_invite(*(at + 1)));
  if (auto invite = replica::parse_invite(text); !invite) return base::err("--join: " + invite.error());
  join_at_start = text;
  // The flag and its invite are removed together, so the framework never sees either as its own
  // argument.
  args.erase(at, at + 2);
  return {};
}

}  // namespace

ruvo_ui::persist::Handle open_document_file(const std::filesystem::path& file) {
  auto session = ruvo_ui::persist::open_migrating({std::string(app_id)}, {}, file);
  // In a workspace shared with other devices, what the window writes is signed as this
  // device, or the others would refuse it.
  if (session->path()) {
    if (auto signing = sign_as_this_device(session->doc(), data_dir_of(file)); !signing) {
      // A signing failure is only reported on stderr, and the document still opens and is
      // returned.
      std::fprintf(stderr, "ruvo-chat: %s\n", signing.error().c_str());
    }
  }
  return session;
}

ruvo_ui::persist::Handle open_document(const ruvo_ui::persist::Owner& owner, const ruvo_ui::persist::Options& options) {
  auto dir = resolve_data_dir();
  // Without a data directory the framework's own open is used, and a pending `--join` is never
  // taken up.
  if (!dir) return ruvo_ui::persist::open(owner, options);
  const std::filesystem::path file = *dir / document_file_name;
  if (join_at_start) {
    // The join is prepared on the file before it is opened, so the opened session already sees the
    // result.
    auto aside = prepare_join(file, *join_at_start);
    if (!aside) {
      start_notice = "Joining the workspace failed: " + aside.error();
      std::fprintf(stderr, "ruvo-chat: %s\n", start_notice->c_str());
    } else {
      set_aside_at_start = *aside;
    }
  }
  return open_document_file(file);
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
                         "call-video",
                         "call-screen",
                         "share",
                         "floating-call-attached",
                         "floating-call",
                         "floating-call-hover",
                         "floating-call-returning",
                         "floating-call-returned"};
  d.root_widget = [](ruvo_ui::App& app) {
    auto chat = ChatApp::create(app);
    // std::exchange empties the notice as it is read, so a second root widget would not repeat it.
    if (start_notice) chat->tell(*std::exchange(start_notice, std::nullopt));
    chat->tell_kept_aside(set_aside_at_start);
    return std::unique_ptr<ruvo_ui::Widget>(std::move(chat));
  };
  d.take_arguments = take_join;
  d.usage = "       ruvo-chat --join INVITE   join the workspace of an invite you were sent";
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
