// The window's side of sharing files: opening the picker, starting an import, and taking
// the workers' results once per frame.

#include "app/chat_app.h"
#include "doc/apply.h"
#include "doc/ids.h"
#include "doc/view.h"
#include "mirvane/blobstore.h"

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
  AttachmentFlow& a = state_.attachments;
  const std::optional<AttachmentFlow::PendingImport> pending = a.pending_import;
  if (auto message = a.poll(can_share_, [] { return new_id("m_"); }, stamp_now())) {
    // The file is stored; the message may still be refused (its channel deleted meanwhile).
    std::optional<std::string_view> refusal =
        doc_ ? send_refusal(*doc_, message->channel, message->id, message->text, message->parent, message->attachment)
             : std::optional<std::string_view>("no workspace is open");
    if (!refusal && !dispatch(*message, "attachment")) refusal = "it could not be written to the workspace";
    if (refusal) {
      a.status = "Attachment import failed: " + std::string(*refusal);
      // Stored for this message alone: let it go, unless another message shares its bytes.
      const std::string& blob = attachment_blob(*message->attachment);
      if (doc_ && !blob_in_use(*doc_, blob)) mirvane::blobstore::remove(blob);
    }
  }
  // An import that ended with the picker closed (a dropped or pasted file) says how it went
  // under the composer, where the person is looking.
  if (pending && !a.pending_import && !a.picker_open && a.status) {
    state_.editors.composer_notice =
        ChatState::ComposerNotice{pending->channel, false, *a.status, attachment_status_is_bad(*a.status)};
  }
}

}  // namespace chat
