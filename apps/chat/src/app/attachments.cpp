// The window's side of sharing files: opening the picker, starting an import, and taking
// the workers' results once per frame.

#include "app/chat_app.h"
#include "doc/ids.h"

namespace chat {

void ChatApp::open_attachment_picker() {
  // A listing still on its way will do; only the panel opens.
  if (state_.attachments.picker_request) {
    state_.attachments.picker_open = true;
    return;
  }
  state_.attachments.open_picker(attachment_directory());
}

bool ChatApp::import_attachment(std::string_view channel, std::string_view path) {
  return state_.attachments.start_import(channel, state_.identity.id, path, can_share_);
}

void ChatApp::poll_attachment_results() {
  if (auto message = state_.attachments.poll(can_share_, [] { return new_id("m_"); }, stamp_now())) {
    dispatch(*message, "attachment");
  }
}

}  // namespace chat
