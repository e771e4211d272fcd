/*
 * Lists the attachment directory for a picker and imports one chosen file into the blob store.
 * Both are plain functions that a worker thread runs, and each reports back tagged with a request
 * number. ResultQueue carries those results under a mutex to the UI thread. In AttachmentFlow,
 * start_import and open_picker take a fresh number and launch the work. poll then keeps only
 * results whose number is still awaited and turns a finished import into a SendMessage, with
 * status strings reporting each step.
 */
#include "actions/attachment_import.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "mirvane/blobstore.h"
#include "model/attachment.h"

namespace chat {
namespace fs = std::filesystem;
namespace {

// At most this many entries are gathered across the directory and its subdirectories before
// sorting; only keep_limit of them reach the picker.
constexpr size_t scan_limit = 200;
constexpr size_t keep_limit = 60;

// Invalid UTF-8 becomes U+FFFD, so that a name can always be shown and stored.
std::string lenient_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) base::utf8::append(out, base::utf8::next(s, i));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

AttachmentEntry entry_for(const fs::directory_entry& e) {
  std::error_code ec;
  const uintmax_t size = e.file_size(ec);
  const std::string name = lenient_utf8(e.path().filename().string());
  return {e.path().string(), name, ec ? 0 : static_cast<uint64_t>(size), has_video_extension(name)};
}

}  // namespace

fs::path attachment_directory() {
  const char* dir = std::getenv("RUVO_CHAT_ATTACH_DIR");
  return dir ? fs::path(dir) : fs::path("/var/workspace");
}

bool has_video_extension(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  // Only the part after the last dot is compared, lower-cased: "clip.MP4" yields "mp4" and
  // matches, "a." yields an empty extension, and a name with no dot never matches.
  const std::string ext = lower(std::string(name.substr(dot + 1)));
  return ext == "mp4" || ext == "webm" || ext == "mov" || ext == "mkv" || ext == "m4v" || ext == "avi" || ext == "ogv";
}

ImportResult import_file(const fs::path& path, uint64_t request) {
  auto fail = [&](std::string reason) { return ImportResult{request, std::move(reason)}; };
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);  // follows symbolic links
  if (ec || !fs::exists(st)) return fail("file is unavailable");
  const uintmax_t declared = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
  // Only regular files, after link resolution, are read, and the declared size is checked against
  // the limit before any byte is read.
  if (!fs::is_regular_file(st) || ec || declared > max_attachment_bytes) {
    return fail("file is not shareable or exceeds 32 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read file");
  // Read to the end, but never more than one byte past the limit: a file that grew since
  // its size was taken is noticed without reading all of it.
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(declared) + 1);
  constexpr size_t chunk = 1 << 20;
  while (in && bytes.size() <= max_attachment_bytes) {
    const size_t at = bytes.size();
    // Each read asks for at most one chunk and never beyond limit plus one in total: with at equal
    // to the limit minus 100, it asks for 101 bytes.
    bytes.resize(at + std::min<size_t>(chunk, max_attachment_bytes + 1 - at));
    in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(bytes.size() - at));
    bytes.resize(at + static_cast<size_t>(in.gcount()));
  }
  // bad() separates a real read error from the end of file that normally stops the loop.
  if (in.bad()) return fail("could not read file");
  if (bytes.empty()) return fail("file is empty");
  if (bytes.size() > max_attachment_bytes) return fail("file exceeds 32 MiB");

  ImportedFile file;
  const std::string last = path.filename().string();
  file.name = shareable_name(last);
  // Dimensions are kept only when the sniffer recognizes the bytes; otherwise they stay 0, which
  // attachment_for treats as not an image.
  if (const auto sniffed = mirvane::blobstore::sniff(bytes)) {
    file.width = sniffed->width;
    file.height = sniffed->height;
  }
  auto put = mirvane::blobstore::put(bytes);
  if (!put) return fail("shared content store refused the attachment");
  file.blob = *put;
  // Reading the blob back and comparing every byte confirms the store holds exactly what was read
  // before the import counts as done.
  const auto back = mirvane::blobstore::get(file.blob);
  if (!back || *back != bytes) return fail("shared byte verification failed");
  file.size = bytes.size();
  file.is_video = has_video_extension(file.name);
  return {request, std::move(file)};
}

ListingResult list_attachments(const fs::path& dir, uint64_t request) {
  std::error_code ec;
  fs::directory_iterator top(dir, ec);
  if (ec) return {request, std::string("workspace is unavailable")};
  std::vector<AttachmentEntry> found;
  auto full = [&] { return found.size() >= scan_limit; };
  for (; top != fs::directory_iterator() && !full(); top.increment(ec)) {
    // A failed step through the top directory ends the scan but keeps what was found so far.
    if (ec) break;
    const fs::directory_entry& e = *top;
    std::error_code type_ec;
    const bool is_dir = e.is_directory(type_ec);
    if (type_ec) continue;
    if (!is_dir) {
      found.push_back(entry_for(e));
      continue;
    }
    std::error_code sub_ec;
    // A subdirectory adds only its files; an error there ends just that subdirectory, and
    // scan_limit counts across both levels.
    for (fs::directory_iterator sub(e.path(), sub_ec); !sub_ec && sub != fs::directory_iterator() && !full();
         sub.increment(sub_ec)) {
      std::error_code t;
      const bool nested_dir = sub->is_directory(t);
      if (t || nested_dir) continue;  // one level down only
      found.push_back(entry_for(*sub));
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const AttachmentEntry& a, const AttachmentEntry& b) { return lower(a.name) < lower(b.name); });
  Listing listing;
  // cut counts entries found but dropped: 200 found gives 60 kept and a cut of 140, and files
  // beyond scan_limit are never counted.
  listing.cut = found.size() > keep_limit ? found.size() - keep_limit : 0;
  if (found.size() > keep_limit) found.resize(keep_limit);
  listing.entries = std::move(found);
  return {request, std::move(listing)};
}

Attachment attachment_for(const ImportedFile& f) {
  if (f.is_video) return Video{f.name, f.blob, 0, 0, f.size};
  auto side_ok = [](uint32_t v) { return v > 0 && v <= max_attachment_side; };
  // A video extension already won above; an image needs both sides in 1..max_attachment_side, and
  // anything else, unsniffed content included, is posted as a plain file.
  if (side_ok(f.width) && side_ok(f.height)) return Image{f.name, f.blob, f.width, f.height};
  return File{f.name, f.blob, f.size};
}

std::string shareable_name(std::string_view file_name) {
  constexpr size_t max_bytes = 255;
  std::string name;
  for (size_t i = 0; i < file_name.size();) {
    const char32_t c = base::utf8::next(file_name, i);
    base::utf8::append(name, c < 0x20 || (c >= 0x7F && c <= 0x9F) ? U' ' : c);
  }
  if (name.size() > max_bytes) {
    const size_t dot = name.find_last_of('.');
    // The extension, with its dot, survives only when it is at most 16 bytes; a longer tail after
    // the last dot is cut like the rest.
    const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    // Example: a 300-byte name ending ".pdf" keeps 251 bytes plus the 4 of ".pdf", 255 in all, or
    // fewer if the cut falls inside a character.
    size_t keep = max_bytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // a character's start
    name = name.substr(0, keep) + ext;
  }
  return name.empty() ? "file" : name;
}

bool attachment_status_is_bad(std::string_view status) {
  // A plain substring test, so statuses such as "Attachment import discarded: stale result" or the
  // "unavailable" ones do not count as bad.
  return status.find("failed") != std::string_view::npos || status.find("cancelled") != std::string_view::npos;
}

void ResultQueue::push(std::variant<ImportResult, ListingResult> r) {
  const std::lock_guard lock(mutex_);
  if (auto* i = std::get_if<ImportResult>(&r)) {
    // Each kind has its own bound, and a full deque drops its own oldest entry, so a flood of
    // listings never pushes out an import.
    if (imports_.size() == capacity) imports_.pop_front();
    imports_.push_back(std::move(*i));
  } else {
    if (listings_.size() == capacity) listings_.pop_front();
    listings_.push_back(std::move(std::get<ListingResult>(r)));
  }
}

std::optional<ImportResult> ResultQueue::take_import() {
  const std::lock_guard lock(mutex_);
  if (imports_.empty()) return std::nullopt;
  ImportResult r = std::move(imports_.front());
  imports_.pop_front();
  return r;
}

std::optional<ListingResult> ResultQueue::take_listing() {
  const std::lock_guard lock(mutex_);
  if (listings_.empty()) return std::nullopt;
  ListingResult r = std::move(listings_.front());
  listings_.pop_front();
  return r;
}

// The detached thread may finish after the flow is gone; the lambdas that start_import and
// open_picker pass in capture the queue's shared_ptr by value, which keeps the queue alive until
// they push.
void AttachmentFlow::run_on_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

bool AttachmentFlow::start_import(std::string_view channel, std::string_view author, std::string_view path,
                                  bool may_share) {
  if (!may_share || pending_import) return false;
  if (import_counter == UINT64_MAX) {
    status = "Attachment import unavailable: request counter exhausted";
    return false;
  }
  const uint64_t request = import_counter++;
  pending_import = PendingImport{std::string(channel), std::string(author), request};
  status = "Preparing attachment…";
  run([queue = results, file = fs::path(std::string(path)), request] { queue->push(import_file(file, request)); });
  return true;
}

bool AttachmentFlow::open_picker(const fs::path& dir) {
  if (picker_counter == UINT64_MAX) {
    status = "Attachment picker unavailable: request counter exhausted";
    return false;
  }
  const uint64_t request = picker_counter++;
  // A new picker request replaces any earlier one, so poll ignores a listing that arrives under
  // the old number.
  picker_request = request;
  status = "Loading attachments…";
  picker_open = true;
  run([queue = results, dir, request] { queue->push(list_attachments(dir, request)); });
  return true;
}

std::optional<SendMessage> AttachmentFlow::poll(bool may_share, const std::function<std::string()>& new_message_id,
                                                int64_t now) {
  if (auto listing = results->take_listing(); listing && listing->request == picker_request) {
    picker_request.reset();
    if (!picker_open) {
      status = "Attachment picker cancelled";
    } else if (const auto* error = std::get_if<std::string>(&listing->outcome)) {
      status = "Attachment picker failed: " + *error;
    } else {
      Listing& l = std::get<Listing>(listing->outcome);
      picker_entries = std::move(l.entries);
      picker_more = l.cut;
      status.reset();
    }
  }
  auto result = results->take_import();
  if (!result) return std::nullopt;
  // A result whose number is not the pending one is consumed and reported stale, while the pending
  // import, if any, keeps waiting.
  if (!pending_import || pending_import->request != result->request) {
    status = "Attachment import discarded: stale result";
    return std::nullopt;
  }
  // Clearing the pending import before checking the outcome frees the slot for start_import
  // whether the import failed, was cancelled or succeeded.
  const PendingImport pending = *std::exchange(pending_import, std::nullopt);
  if (const auto* error = std::get_if<std::string>(&result->outcome)) {
    status = "Attachment import failed: " + *error;
    return std::nullopt;
  }
  // Permission is checked again at delivery: the bytes are already stored, but no message is
  // posted.
  if (!may_share) {
    status = "Attachment import cancelled: permission changed";
    return std::nullopt;
  }
  status = "Attachment shared";
  return SendMessage{pending.channel, new_message_id(), pending.author, now, "",
                     std::nullopt, attachment_for(std::get<ImportedFile>(result->outcome)), {}, std::nullopt};
}

}  // namespace chat
