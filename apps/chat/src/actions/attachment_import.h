#pragma once
// Sharing a file from the workspace's attachment directory: listing what is there for the
// picker, and importing one file into the blob store to post it. All file work runs on
// short-lived worker threads; their results come back through a bounded queue that the
// window drains once per frame.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/chat_action.h"

namespace chat {


struct AttachmentEntry {
  std::string path;
  std::string name;
  uint64_t size = 0;
  bool is_video = false;
};

// What a finished import hands back.
struct ImportedFile {
  std::string name;
  std::string blob;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_video = false;
};
struct ImportResult {
  uint64_t request = 0;
  std::variant<ImportedFile, std::string> outcome;  // the file, or why not
};
struct Listing {
  std::vector<AttachmentEntry> entries;
  size_t cut = 0;  // files found beyond those kept
};
struct ListingResult {
  uint64_t request = 0;
  std::variant<Listing, std::string> outcome;  // the listing, or why not
};

// The attachment directory: RUVO_CHAT_ATTACH_DIR as it stands, or the default.
std::filesystem::path attachment_directory();
bool has_video_extension(std::string_view name);
// The work of the workers, callable on any thread.
ImportResult import_file(const std::filesystem::path& path, uint64_t request);
ListingResult list_attachments(const std::filesystem::path& dir, uint64_t request);
// The attachment a finished import posts.
Attachment attachment_for(const ImportedFile& file);
// The name a file is shared under: its own name read leniently as UTF-8, control characters
// (a line break) as spaces, cut to the 255 bytes a name may hold with its extension kept.
std::string shareable_name(std::string_view file_name);
// Whether a status of the flow reports something that did not happen.
bool attachment_status_is_bad(std::string_view status);

// Results of the workers, waiting for the UI thread. Bounded: when full the oldest result
// goes, which can only be one that a newer request has made stale.
class ResultQueue {
 public:
  static constexpr size_t capacity = 16;
  void push(std::variant<ImportResult, ListingResult> r);
  std::optional<ImportResult> take_import();
  std::optional<ListingResult> take_listing();

 private:
  std::mutex mutex_;
  std::deque<ImportResult> imports_;
  std::deque<ListingResult> listings_;
};

// The state of sharing files in one window, and the steps that change it.
struct AttachmentFlow {
  struct PendingImport {
    std::string channel;
    std::string author;
    uint64_t request = 0;
  };
  uint64_t import_counter = 0;
  std::optional<PendingImport> pending_import;
  uint64_t picker_counter = 0;
  std::optional<uint64_t> picker_request;  // the listing in flight
  bool picker_open = false;
  std::vector<AttachmentEntry> picker_entries;
  size_t picker_more = 0;
  std::optional<std::string> status;

  // How the work is started; tests run it in place.
  using Runner = std::function<void(std::function<void()>)>;
  std::shared_ptr<ResultQueue> results = std::make_shared<ResultQueue>();
  Runner run = run_on_thread;
  static void run_on_thread(std::function<void()> work);

  // Both return whether the request was accepted.
  bool start_import(std::string_view channel, std::string_view author, std::string_view path, bool may_share);
  bool open_picker(const std::filesystem::path& dir);
  // At most one listing and one import result a frame. A finished import comes back as the
  // message to post.
  std::optional<SendMessage> poll(bool may_share, const std::function<std::string()>& new_message_id, int64_t now);
};

}  // namespace chat
