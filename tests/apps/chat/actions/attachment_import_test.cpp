// Sharing files: what the import worker accepts and refuses, the picker's listing, and how
// results that arrive late or after a change of mind are handled.
#include "actions/attachment_import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "doc/apply.h"
#include "doc/seed.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"
#include "scratch_dir.h"

namespace chat {
namespace {

namespace fs = std::filesystem;

// A PNG's signature and header chunk: enough for anything that reads its size.
std::string png_header(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    // Writes each side as four bytes, most significant first; for example 640 = 0x280 gives 0x00,
    // 0x00, 0x02, 0x80.
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
  }
  b += std::string("\x08\x06\0\0\0", 5);
  return b + std::string(64, 'x');
}

class Import : public ::testing::Test {
 protected:
  // Each test gets a fresh file-backed blob store inside its own scratch directory, installed
  // globally so import_file and blobstore::get reach it.
  void SetUp() override {
    mirvane::blobstore::set_store(std::make_shared<mirvane::blobstore::FsBlobStore>(
        dir_.path() / "blobs", 64ull << 20, 256ull << 20, 100, 16384));
  }
  // Clears the global store so it does not carry over into later tests.
  void TearDown() override { mirvane::blobstore::set_store(nullptr); }
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed to import_file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path sized(const std::string& name, uint64_t size) {
    // Makes the file empty, then extends it with resize_file, giving a file of exactly `size`
    // bytes without building that many bytes in memory.
    const fs::path p = file(name, "");
    fs::resize_file(p, size);
    return p;
  }
  ScratchDir dir_;
};

std::string reason(const ImportResult& r) {
  // An empty reason means the import succeeded: the outcome held something other than a refusal
  // string.
  const auto* why = std::get_if<std::string>(&r.outcome);
  return why ? *why : "";
}

// 33554432 is exactly 32 × 1048576, so the limit itself is accepted and one byte more is refused;
// a directory gets the same refusal as an oversized file, while missing and empty files each have
// their own.
TEST_F(Import, RefusesWhatCannotBeShared) {
  const struct {
    fs::path path;
    std::string why;
  } cases[] = {
      {sized("exact.bin", 33554432), ""},
      {sized("over.bin", 33554433), "file is not shareable or exceeds 32 MiB"},
      {dir_.path(), "file is not shareable or exceeds 32 MiB"},
      {dir_.path() / "missing.txt", "file is unavailable"},
      {file("empty.txt", ""), "file is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(import_file(c.path, 7)), c.why) << c.path;
}

TEST_F(Import, TheNameDecidesVideoAndTheBytesDecideImage) {
  const std::string bytes = png_header(640, 360);
  // The uppercase .MP4 name makes a Video even though the bytes are a PNG, and its sides stay 0 ×
  // 0 because video bytes are not read.
  const auto clip = import_file(file("clip.MP4", bytes), 1);
  const auto& c = std::get<ImportedFile>(clip.outcome);
  EXPECT_EQ(attachment_for(c), (Attachment{Video{"clip.MP4", c.blob, 0, 0, bytes.size()}}));
  const auto notes = import_file(file("notes.txt", "remember the milk"), 2);
  const auto& n = std::get<ImportedFile>(notes.outcome);
  // "remember the milk" is 8 + 1 + 3 + 1 + 4 = 17 bytes, the size the File reports.
  EXPECT_EQ(attachment_for(n), (Attachment{File{"notes.txt", n.blob, 17}}));
  // Checks that the blob id refers to the exact bytes of the file in the store.
  EXPECT_EQ(mirvane::blobstore::get(n.blob), (std::vector<uint8_t>{'r', 'e', 'm', 'e', 'm', 'b', 'e', 'r', ' ', 't', 'h', 'e', ' ', 'm', 'i', 'l', 'k'}));
  const auto shot = import_file(file("shot.png", png_header(3, 2)), 3);
  const auto& s = std::get<ImportedFile>(shot.outcome);
  // The PNG header's width and height, 3 and 2, become the Image's sides.
  EXPECT_EQ(attachment_for(s), (Attachment{Image{"shot.png", s.blob, 3, 2}}));
}

TEST(VideoNames, TheSevenExtensionsInAnyCase) {
  // Only the last extension counts, so x.tar.mkv is a video; CLIP.OGV shows that case is ignored.
  for (const char* name : {"a.mp4", "a.webm", "a.mov", "a.mkv", "a.m4v", "a.avi", "a.ogv", "CLIP.OGV", "x.tar.mkv"}) {
    EXPECT_TRUE(has_video_extension(name)) << name;
  }
  // Refused: a bare "ogv" without a dot, an extension that is not among the seven, a video
  // extension that is not last, and an empty extension.
  for (const char* name : {"ogv", "a.ogg", "a.gif", "a.ogv.txt", "a."}) EXPECT_FALSE(has_video_extension(name)) << name;
}

// Whatever a file is called, what the import posts is a message the document takes.
TEST_F(Import, AnyFileNameGivesAMessageTheDocumentTakes) {
  // 300 bytes are cut to 251, so with ".txt" the name is exactly 255 bytes.
  const std::string long_stem(300, 'n');
  const std::string invalid_stem(200, '\xff');  // each byte reads as a three-byte U+FFFD
  // Newline, tab and DEL each become a space rather than being dropped, as "tab and .txt" shows.
  const struct {
    std::string file_name, shared_as;
  } cases[] = {
      {"line\nbreak.txt", "line break.txt"},
      {"tab\tand\x7f.txt", "tab and .txt"},
      {long_stem.substr(0, 251) + ".txt", long_stem.substr(0, 251) + ".txt"},
      {invalid_stem + ".png", [] {
         std::string s;
         // 200 bytes of 0xFF become 600 bytes of replacement characters; 83 of them are 249 bytes,
         // plus ".png" makes 253, and an 84th would make 256, over the 255 limit, so the cut keeps
         // only whole characters.
         for (int i = 0; i < 83; ++i) s += "\xEF\xBF\xBD";
         return s + ".png";
       }()},
  };
  crdt::Document doc;
  {
    auto tx = doc.transaction();
    seed_demo(tx);
  }
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = shareable_name(c.file_name);
    EXPECT_EQ(name, c.shared_as);
    EXPECT_LE(name.size(), 255u);
    // A made-up import result; only the name varies between cases, so any refusal would come from
    // the name.
    ImportedFile f{name, std::string(64, 'a'), 12, 0, 0, false};
    // send_refusal returns nullopt when the document would accept the message; the counter gives
    // each case its own message id.
    EXPECT_EQ(send_refusal(doc, "c_crit", "m_" + std::to_string(n++), "", std::nullopt, attachment_for(f)), std::nullopt)
        << c.file_name;
  }
  // A name Linux allows (255 bytes) whose bytes are not UTF-8 grows when read; cut back.
  EXPECT_LE(shareable_name(std::string(255, '\xff')).size(), 255u);
  // Sides past what an image may have make a plain file.
  EXPECT_TRUE(std::holds_alternative<File>(attachment_for({"big.png", std::string(64, 'a'), 9, 20000, 10, false})));
}

TEST_F(Import, ListingKeepsSixtyInNameOrder) {
  const fs::path dir = dir_.path() / "workspace";
  fs::create_directories(dir / "sub" / "deeper");
  for (int i = 0; i < 250; ++i) std::ofstream(dir / ((i % 2 ? "F" : "f") + std::to_string(1000 + i) + ".txt")) << "x";
  std::ofstream(dir / "sub" / "inside.png") << "x";
  std::ofstream(dir / "sub" / "deeper" / "too-deep.txt") << "x";
  const ListingResult r = list_attachments(dir, 4);
  const Listing& l = std::get<Listing>(r.outcome);
  // Of the 200 entries scanned, 60 are kept and the remaining 140 are counted in `cut`.
  ASSERT_EQ(l.entries.size(), 60u);
  EXPECT_EQ(l.cut, 140u);  // of the 200 scanned
  for (size_t i = 1; i < l.entries.size(); ++i) {
    std::string a = l.entries[i - 1].name, b = l.entries[i].name;
    for (auto* s : {&a, &b}) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
    EXPECT_LE(a, b);
  }
  // A file two directories below the workspace is never listed.
  for (const AttachmentEntry& e : l.entries) EXPECT_NE(e.name, "too-deep.txt");
  EXPECT_EQ(std::get<std::string>(list_attachments(dir_.path() / "nowhere", 5).outcome), "workspace is unavailable");
}

// A flow whose workers run only when the test says so.
struct HeldFlow {
  AttachmentFlow flow;
  std::vector<std::function<void()>> held;
  HeldFlow() {
    // The lambda captures `this`, so a HeldFlow must stay where it was built; copying or moving it
    // would leave run pushing into the old object's queue.
    flow.run = [this](std::function<void()> work) { held.push_back(std::move(work)); };
  }
  void finish() {
    for (auto& w : held) w();
    held.clear();
  }
  std::optional<SendMessage> poll(bool may_share = true) {
    // Each poll uses "m_new" for any message id it needs and a fixed time, so what is sent can be
    // compared exactly.
    return flow.poll(may_share, [] { return std::string("m_new"); }, 1782477600);
  }
};

TEST_F(Import, ThePickerAndItsStatusLine) {
  HeldFlow h;
  h.flow.open_picker(dir_.path() / "nowhere");
  // The status is set as soon as the picker opens, before any worker has run.
  EXPECT_EQ(h.flow.status, "Loading attachments…");
  h.finish();
  h.poll();
  EXPECT_EQ(h.flow.status, "Attachment picker failed: workspace is unavailable");

  h.flow.open_picker(dir_.path());
  // Closing the picker before its listing is polled turns the result into a cancellation instead
  // of a picker.
  h.flow.picker_open = false;  // closed before the listing arrived
  h.finish();
  h.poll();
  EXPECT_EQ(h.flow.status, "Attachment picker cancelled");

  h.flow.open_picker(dir_.path());
  h.flow.open_picker(dir_.path());  // supersedes the first
  h.finish();
  h.poll();
  // Each poll here handles one result: the first call drops the superseded listing and leaves the
  // newer request pending.
  EXPECT_TRUE(h.flow.picker_request);  // the first, stale, was dropped without a word
  EXPECT_EQ(h.flow.status, "Loading attachments…");
  h.poll();
  EXPECT_FALSE(h.flow.picker_request);
  // The second poll handles the current listing, which clears both the pending request and the
  // status line.
  EXPECT_FALSE(h.flow.status);
}

TEST_F(Import, ResultsThatCameTooLateOrAfterAChangeOfMind) {
  HeldFlow h;
  const fs::path notes = file("notes.txt", "hello");
  // A refused start queues no work; the next call is the only one that does.
  EXPECT_FALSE(h.flow.start_import("c_crit", "u_me", notes.string(), false));  // may not share
  ASSERT_TRUE(h.flow.start_import("c_crit", "u_me", notes.string(), true));
  EXPECT_EQ(h.flow.status, "Preparing attachment…");
  // A second start while an import is pending is refused.
  EXPECT_FALSE(h.flow.start_import("c_crit", "u_me", notes.string(), true));  // one at a time
  h.finish();
  const auto sent = h.poll();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->channel, "c_crit");
  EXPECT_EQ(sent->author, "u_me");
  EXPECT_EQ(sent->text, "");
  EXPECT_TRUE(std::holds_alternative<File>(*sent->attachment));
  EXPECT_EQ(h.flow.status, "Attachment shared");

  // A result pushed straight into the queue with a number no request holds is dropped as stale.
  h.flow.results->push(import_file(notes, 99));  // nobody asked for this one
  EXPECT_FALSE(h.poll());
  EXPECT_EQ(h.flow.status, "Attachment import discarded: stale result");

  h.flow.start_import("c_crit", "u_me", notes.string(), true);
  h.finish();
  // Sharing was allowed at the start and is revoked before the poll, so the finished import is
  // cancelled rather than sent.
  EXPECT_FALSE(h.poll(false));
  EXPECT_EQ(h.flow.status, "Attachment import cancelled: permission changed");

  h.flow.start_import("c_crit", "u_me", (dir_.path() / "gone").string(), true);
  h.finish();
  EXPECT_FALSE(h.poll());
  EXPECT_EQ(h.flow.status, "Attachment import failed: file is unavailable");

  // With the counter at its maximum, start_import refuses instead of wrapping around.
  h.flow.import_counter = UINT64_MAX;
  EXPECT_FALSE(h.flow.start_import("c_crit", "u_me", notes.string(), true));
  EXPECT_EQ(h.flow.status, "Attachment import unavailable: request counter exhausted");
}

}  // namespace
}  // namespace chat
