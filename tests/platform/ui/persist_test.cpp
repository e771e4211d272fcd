// Keeping the document on disk: reopening, locking, unreadable and torn files, compaction,
// and a writer killed at random moments.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "base/durable_file.h"
#include "crdt/document.h"
#include "crdt/storage.h"
#include "ruvo_ui/doc_text.h"
#include "ruvo_ui/persist.h"
#include "scratch_dir.h"

namespace ruvo_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

persist::Options fast() {
  persist::Options o;
  o.save_delay = 1ms;
  o.retry_delay = 1ms;
  return o;
}

void add_line(crdt::Document& doc, int i) {
  auto tx = doc.transaction();
  crdt::ObjId list;
  if (auto l = tx.get(crdt::root, "lines")) {
    list = l->obj;
  } else {
    list = *tx.put_object(crdt::root, "lines", crdt::ObjType::List);
  }
  ASSERT_TRUE(tx.insert(list, tx.length(list), "line " + std::to_string(i)));
}

size_t lines(crdt::Document& doc) {
  auto l = doc.get(crdt::root, "lines");
  return l ? doc.length(l->obj) : 0;
}

// Whether the document's lines are "line 0", "line 1", ... with none missing or out of place.
bool lines_in_order(const crdt::Document& doc) {
  const auto l = doc.get(crdt::root, "lines");
  const auto values = l ? doc.values(l->obj) : std::vector<crdt::Value>{};
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* text = std::get_if<std::string>(&values[i].scalar);
    if (!text || *text != "line " + std::to_string(i)) return false;
  }
  return true;
}

// The partial copies that writers left in `dir`.
std::vector<fs::path> temp_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  return out;
}

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Persist, ReopensWhatWasSaved) {
  ScratchDir dir;
  const fs::path file = dir.path() / "data" / "workspace.automerge";
  {
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    EXPECT_FALSE(s->take_notice());
    EXPECT_TRUE(fs::exists(file)) << "a new document is on disk at once";
    for (int i = 0; i < 10; ++i) {
      add_line(s->doc(), i);
      s->note_changes();
    }
    s->flush();
    EXPECT_EQ(s->saved_changes(), 10u);
  }
  auto again = persist::open_migrating({"io.ruvo.test"}, fast(), file);
  EXPECT_EQ(lines(again->doc()), 10u);
  // Changes made right before closing are saved by the close.
  add_line(again->doc(), 10);
  again.reset();
  EXPECT_EQ(lines(persist::open_migrating({"io.ruvo.test"}, fast(), file)->doc()), 11u);
}

// Launches write as one actor, kept beside the file, so that the document's actor table does
// not grow by one a launch; one that cannot be read is replaced, never half used.
TEST(Persist, LaunchesWriteAsTheDevicesOneActor) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  for (int launch = 0; launch < 4; ++launch) {
    if (launch == 3) std::ofstream(file.string() + ".actor") << "not an actor";
    // What a launch killed while making the actor file left behind (its process is gone)
    // goes at the next.
    if (launch == 3) std::ofstream(dir.path() / ".workspace.automerge.actor.tmp-2147483646-0123456789abcdef") << "0123";
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    add_line(s->doc(), launch);
  }
  EXPECT_EQ(temp_copies(dir.path()), std::vector<fs::path>{});
  auto loaded = crdt::load(read(file));
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<crdt::ActorId> writers;
  for (const crdt::Change& c : loaded->doc->changes_since({})) writers.push_back(c.actor);
  ASSERT_EQ(writers.size(), 4u);
  EXPECT_EQ(writers[0], writers[1]);
  EXPECT_EQ(writers[1], writers[2]);
  EXPECT_NE(writers[2], writers[3]);
  EXPECT_EQ(persist::device_actor(file), writers[3]);
}

TEST(Persist, OneWriterPerFile) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  auto first = persist::open_migrating({"io.ruvo.test"}, fast(), file);
  auto second = persist::open_migrating({"io.ruvo.test"}, fast(), file);
  EXPECT_FALSE(second->path());
  const auto notice = second->take_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("another window"), std::string::npos);
}

TEST(Persist, UnreadableFilesAreKeptAsideNotOverwritten) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  const std::string junk = "this is not a document";
  { std::ofstream(file) << junk; }
  auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
  const auto notice = s->take_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("could not be opened"), std::string::npos) << *notice;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("workspace.automerge.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  const auto kept = read(aside[0]);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), junk);
  EXPECT_NE(notice->find(aside[0].filename().string()), std::string::npos);
  // The new document works and saves.
  add_line(s->doc(), 0);
  s->flush();
  EXPECT_TRUE(crdt::load(read(file)));
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("workspace.automerge.unreadable-")) aside.push_back(e.path());
  std::sort(aside.begin(), aside.end());
  return aside;
}

// Damage in the middle of a file costs only what the damage touched: the changes before it
// come back in the new workspace, and the notice says how many.
TEST(Persist, ADamagedFileGivesBackWhatChecksOut) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  size_t before_damage = 0;
  {
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    for (int i = 0; i < 6; ++i) {
      add_line(s->doc(), i);
      s->flush();
      if (i == 2) before_damage = fs::file_size(file);
    }
  }
  auto bytes = read(file);
  bytes[before_damage + 8] ^= 0x40;  // inside the fourth line's record
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
  const auto notice = s->take_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("(3 changes)"), std::string::npos) << *notice;
  EXPECT_EQ(lines(s->doc()), 3u);
  ASSERT_EQ(kept_aside(dir.path()).size(), 1u);
  EXPECT_EQ(read(kept_aside(dir.path())[0]), bytes);
  add_line(s->doc(), 3);
  s->flush();
  auto loaded = crdt::load(read(file));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(lines(*loaded->doc), 4u);
}

TEST(Persist, ASecondDamagedFileNeverReplacesTheFirstKeptCopy) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  for (const std::string junk : {"first damage", "second damage", "third damage"}) {
    { std::ofstream(file) << junk; }
    persist::open_migrating({"io.ruvo.test"}, fast(), file);  // within the same second
  }
  std::vector<std::string> contents;
  for (const fs::path& p : kept_aside(dir.path())) {
    const auto bytes = read(p);
    contents.emplace_back(bytes.begin(), bytes.end());
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first damage", "second damage", "third damage"}));
}

// A file from a newer program, a FIFO, a device, a directory: none is damage to move aside
// or to read without end. Each is left exactly where and as it was, and nothing is saved.
TEST(Persist, FilesWeCannotReadAreLeftInPlaceAndNeverWritten) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  crdt::Document doc;
  add_line(doc, 0);
  std::vector<uint8_t> newer = crdt::save(doc);
  newer[4] = 200;  // the chunk's storage version

  const struct {
    const char* what;
    std::function<void()> make;
    const char* notice;
  } cases[] = {
      {"newer version", [&] { std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(newer.data()), newer.size()); },
       "newer version"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
      {"directory", [&] { fs::create_directory(file); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    const auto type_before = fs::symlink_status(file).type();
    {
      auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
      const auto notice = s->take_notice();
      ASSERT_TRUE(notice) << c.what;
      EXPECT_NE(notice->find(c.notice), std::string::npos) << c.what << ": " << *notice;
      EXPECT_NE(notice->find("will not be saved"), std::string::npos) << c.what << ": " << *notice;
      EXPECT_FALSE(s->path()) << c.what;
      add_line(s->doc(), 1);
      s->note_changes();
      s->flush();
    }
    EXPECT_EQ(fs::symlink_status(file).type(), type_before) << c.what;
    EXPECT_TRUE(kept_aside(dir.path()).empty()) << c.what;
  }
  fs::remove_all(file);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(newer.data()), newer.size());
  persist::open_migrating({"io.ruvo.test"}, fast(), file);
  EXPECT_EQ(read(file), newer);
}

TEST(Persist, CopiesLeftByKilledWritersAreRemoved) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // now surely not running
  const fs::path dead = dir.path() / (".workspace.automerge.tmp-" + std::to_string(child) + "-0123456789abcdef");
  const fs::path alive = dir.path() / (".workspace.automerge.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef");
  const fs::path other = dir.path() / (".notes.tmp-" + std::to_string(child) + "-0123456789abcdef");
  for (const fs::path& p : {dead, alive, other}) std::ofstream(p) << "partial";
  persist::open_migrating({"io.ruvo.test"}, fast(), file);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));  // a writer still at work
  EXPECT_TRUE(fs::exists(other));  // another file's business
}

TEST(Persist, ATornAppendIsCutOffAndSavingGoesOn) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  {
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    for (int i = 0; i < 3; ++i) add_line(s->doc(), i);
    s->flush();
  }
  // Half a record, as a crash in the middle of an append leaves it.
  crdt::Document extra;
  add_line(extra, 99);
  const auto record = crdt::save_from(extra, 0);
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size() / 2));
  }
  {
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    EXPECT_EQ(lines(s->doc()), 3u);
    add_line(s->doc(), 3);
    s->flush();
  }
  auto loaded = crdt::load(read(file));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->dropped_torn_record);
  EXPECT_EQ(lines(*loaded->doc), 4u);
}

TEST(Persist, CompactsTheFileAsItGrows) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  persist::Options o = fast();
  o.compact_after_bytes = 2000;
  auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
  for (int i = 0; i < 300; ++i) {
    add_line(s->doc(), i);
    s->note_changes();
    if (i % 10 == 0) s->flush();
  }
  s->flush();
  const auto bytes = read(file);
  auto loaded = crdt::load(bytes);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(lines(*loaded->doc), 300u);
  // Three hundred appended records would be far larger than a snapshot and a few records.
  EXPECT_LT(loaded->chunks, 60u);
}

// A file that earlier runs grew past the rule is rewritten when opened, not only at the
// next change; and many small appends are folded in by their count alone.
TEST(Persist, CompactsWhatEarlierRunsAppendedAndManySmallRecords) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  persist::Options never = fast();
  never.compact_after_bytes = never.compact_after_chunks = SIZE_MAX;
  for (int run = 0; run < 5; ++run) {
    auto s = persist::open_migrating({"io.ruvo.test"}, never, file);
    for (int i = 0; i < 40; ++i) {
      add_line(s->doc(), run * 40 + i);
      s->flush();
    }
  }
  ASSERT_EQ(crdt::load(read(file))->chunks, 201u);

  persist::Options o = fast();
  o.compact_after_bytes = 1000;
  o.compact_after_chunks = 30;
  {
    auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
    s->flush();
    auto loaded = crdt::load(read(file));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->chunks, 1u);
    EXPECT_EQ(lines(*loaded->doc), 200u);
  }
  o.compact_after_bytes = SIZE_MAX;  // the count alone
  auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
  for (int i = 0; i < 100; ++i) {
    add_line(s->doc(), 200 + i);
    s->flush();
    ASSERT_LE(crdt::load(read(file))->chunks, 30u);
  }
  EXPECT_EQ(lines(*crdt::load(read(file))->doc), 300u);
}

// When the disk refuses every write, `flush` comes back (with a notice) instead of waiting
// for a save that cannot happen. The file size limit makes every write fail, in a child so
// that the limit stays there.
TEST(Persist, FlushComesBackWhileSavingFails) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a flush that never comes back fails the test rather than hanging it
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fs::file_size(file), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    add_line(s->doc(), 0);
    s->flush();
    const auto notice = s->take_notice();
    const bool told = notice && notice->find("could not be saved") != std::string::npos;
    ::_exit(told && s->saved_changes() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed: flush did not come back";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no notice, or a save counted that failed";
}

// A disk that fails now and then, at random: writes refused or torn partway, syncs and
// renames failing.
struct FlakyDisk : base::durable::FaultHook {
  std::mt19937 rng{5};
  std::mutex mutex;  // the saver thread asks
  int faults = 0;
  Write on_write(int, size_t size) override {
    std::lock_guard lock(mutex);
    switch (rng() % 8) {
      case 0: ++faults; return {0, EIO};
      case 1: ++faults; return {rng() % (size + 1), ENOSPC};
      default: return {0, 0};
    }
  }
  int on_sync(int) override {
    std::lock_guard lock(mutex);
    return rng() % 8 == 0 ? (++faults, EIO) : 0;
  }
  int on_rename(const fs::path&, const fs::path&) override {
    std::lock_guard lock(mutex);
    return rng() % 8 == 0 ? (++faults, EIO) : 0;
  }
};

// Saving goes on around a failing disk, appending and rewriting: at every moment the file
// loads and holds what was reported saved, in order, and once the disk recovers, all of it,
// with no partial copy left behind.
TEST(Persist, SavingOnAFailingDiskLosesNothingReportedSaved) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  persist::Options o = fast();
  o.compact_after_bytes = 2048;
  auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
  FlakyDisk disk;
  base::durable::set_fault_hook(&disk);
  for (int i = 0; i < 300; ++i) {
    add_line(s->doc(), i);
    s->note_changes();
    if (i % 5 != 0) continue;
    s->flush();
    auto loaded = crdt::load(read(file));
    ASSERT_TRUE(loaded) << "after line " << i << ": " << loaded.error();
    ASSERT_GE(lines(*loaded->doc), s->saved_changes()) << "after line " << i;
  }
  s->flush();
  base::durable::set_fault_hook(nullptr);
  EXPECT_GT(disk.faults, 20);
  add_line(s->doc(), 300);
  s->flush();
  EXPECT_EQ(s->saved_changes(), 301u);
  auto loaded = crdt::load(read(file));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(lines(*loaded->doc), 301u);
  EXPECT_TRUE(lines_in_order(*loaded->doc));
  EXPECT_EQ(temp_copies(dir.path()), std::vector<fs::path>{});
}

// A machine that loses power at its n-th write or sync: from then on nothing reaches the disk, and
// of what was written to the document since it was last synced only part survives, cut
// short, and perhaps with zeros where the file system had made room. A rename whose directory
// was not synced since is undone: the old file is back under its name, the new one under its
// temporary name.
struct PowerLoss : base::durable::FaultHook {
  PowerLoss(fs::path document, int writes, uint32_t seed) : file(std::move(document)), countdown(writes), rng(seed) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) synced[st.st_ino] = st.st_size;  // on the disk before the hook
  }
  const fs::path file;
  int countdown;
  std::mt19937 rng;
  std::mutex mutex;
  bool down = false;
  std::map<ino_t, off_t> synced;  // each file's length at its last sync
  struct Renamed {
    fs::path from, to, old;  // `old`: a second name that keeps the replaced file, if there was one
  };
  std::vector<Renamed> unsynced;  // renames in directories not synced since

  Write on_write(int, size_t) override {
    std::lock_guard lock(mutex);
    if (!down && --countdown <= 0) fail();
    return {0, down ? EIO : 0};
  }
  int on_sync(int fd) override {
    std::lock_guard lock(mutex);
    if (!down && --countdown <= 0) fail();  // before the sync: what it would have kept is not safe
    if (down) return EIO;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) {
      // Its renames are safe now.
      std::erase_if(unsynced, [&](const Renamed& r) {
        struct stat dir {};
        const bool here = ::stat(r.to.parent_path().c_str(), &dir) == 0 && dir.st_ino == st.st_ino;
        if (here && !r.old.empty()) ::unlink(r.old.c_str());
        return here;
      });
    } else {
      synced[st.st_ino] = st.st_size;  // all written so far is now safe
    }
    return 0;
  }
  int on_rename(const fs::path& from, const fs::path& to) override {
    std::lock_guard lock(mutex);
    if (down) return EIO;
    Renamed r{from, to, {}};
    if (fs::exists(to)) {
      r.old = to.string() + ".before-rename";
      EXPECT_EQ(::link(to.c_str(), r.old.c_str()), 0);
    }
    unsynced.push_back(r);
    return 0;
  }
  void fail() {
    down = true;
    for (auto r = unsynced.rbegin(); r != unsynced.rend(); ++r) {
      EXPECT_EQ(::rename(r->to.c_str(), r->from.c_str()), 0);
      if (!r->old.empty()) {
        EXPECT_EQ(::rename(r->old.c_str(), r->to.c_str()), 0);
      }
    }
    unsynced.clear();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    const off_t safe = synced.count(st.st_ino) ? synced[st.st_ino] : 0;
    // The file's new length may have reached the disk though its last blocks did not.
    const off_t kept =
        rng() % 2 ? st.st_size : safe + static_cast<off_t>(rng() % static_cast<uint64_t>(st.st_size - safe + 1));
    ASSERT_EQ(::truncate(file.c_str(), kept), 0);
    // Blocks that never arrived read as zeros, from a block's start.
    const off_t from = (safe + static_cast<off_t>(rng() % static_cast<uint64_t>(kept - safe + 1)) + 511) / 512 * 512;
    if (rng() % 2 && from < kept) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(from);
      const std::string zeros(static_cast<size_t>(kept - from), '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
  }
};

// Power lost at any write or sync, appending or rewriting: the next start opens the file without a
// word of damage, with every change that was reported saved, in order.
TEST(Persist, PowerLostAtAnyWriteKeepsEverythingReportedSaved) {
  for (int writes = 1; writes <= 45; ++writes) {
    SCOPED_TRACE(writes);
    ScratchDir dir;
    const fs::path file = dir.path() / "workspace.automerge";
    persist::Options o = fast();
    o.compact_after_bytes = 8192;  // rewrites among the appends
    size_t saved = 0;
    {
      auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
      PowerLoss power(file, writes, static_cast<uint32_t>(writes));
      base::durable::set_fault_hook(&power);
      for (int i = 0; i < 25; ++i) {
        add_line(s->doc(), i);
        {
          // Records longer than a block, so that blocks lost in the middle of one are met.
          auto tx = s->doc().transaction();
          ASSERT_TRUE(tx.put(crdt::root, "filler", std::string(700 + i, 'f')));
        }
        s->flush();
      }
      saved = s->saved_changes();
      s.reset();
      base::durable::set_fault_hook(nullptr);
    }
    auto s = persist::open_migrating({"io.ruvo.test"}, fast(), file);
    const auto notice = s->take_notice();
    EXPECT_FALSE(notice) << *notice;
    ASSERT_GE(2 * lines(s->doc()) + 1, saved);  // a line and a filler a line
    ASSERT_TRUE(lines_in_order(s->doc()));
  }
}

// Whether a document's lines are what rounds of a writer made: each round's lines "line 0",
// "line 1", ... after the rounds before it, nothing out of place.
bool lines_in_rounds(const crdt::Document& doc) {
  auto l = doc.get(crdt::root, "lines");
  if (!l) return true;
  int expected = 0;
  for (const crdt::Value& v : doc.values(l->obj)) {
    const auto* text = std::get_if<std::string>(&v.scalar);
    if (!text) return false;
    if (*text == "line 0") expected = 0;
    if (*text != "line " + std::to_string(expected)) return false;
    ++expected;
  }
  return true;
}

// A child writes changes as fast as it can and reports how many are saved; it is killed at
// a random moment, appending or rewriting the file (which a small compaction rule makes
// frequent). The file must always load, hold at least what was reported saved, in order,
// and leave no partial copy behind once opened again.
TEST(Persist, SurvivesBeingKilledAtAnyMoment) {
  ScratchDir dir;
  const fs::path file = dir.path() / "workspace.automerge";
  persist::Options o = fast();
  o.compact_after_bytes = 16 << 10;
  std::mt19937 rng(42);
  size_t previous = 0;
  for (int round = 0; round < 150; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fd[0]);
      auto s = persist::open_migrating({"io.ruvo.test"}, o, file);
      size_t reported = 0;
      for (int i = 0;; ++i) {
        add_line(s->doc(), i);
        s->note_changes();
        const size_t saved = s->saved_changes();
        if (saved != reported) {
          reported = saved;
          const std::string line = std::to_string(saved) + "\n";
          if (::write(pipe_fd[1], line.data(), line.size()) < 0) ::_exit(1);
        }
      }
    }
    ::close(pipe_fd[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 15000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fd[0]);
    size_t reported = 0;
    for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) {
      const size_t start = out.rfind('\n', at - 1);
      reported = std::stoul(out.substr(start == std::string::npos ? 0 : start + 1, at - start));
    }

    if (!fs::exists(file)) {  // killed before the first file was written
      ASSERT_EQ(reported, 0u);
      continue;
    }
    auto loaded = crdt::load(read(file));
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    // Counts include what earlier rounds saved: nothing saved is ever lost.
    const size_t have = loaded->doc->change_count();
    ASSERT_GE(have, reported) << "round " << round;
    ASSERT_GE(have, previous) << "round " << round;
    ASSERT_EQ(lines(*loaded->doc), have) << "round " << round;
    ASSERT_TRUE(lines_in_rounds(*loaded->doc)) << "round " << round;
    previous = have;
  }
  persist::open_migrating({"io.ruvo.test"}, o, file);
  EXPECT_EQ(temp_copies(dir.path()), std::vector<fs::path>{});
}

TEST(SpliceTextDiffed, ChangesOnlyWhatDiffers) {
  struct Case {
    const char* before;
    const char* after;
    size_t deleted;  // code points the change removes
  };
  const Case cases[] = {
      {"", "hello", 0},
      {"hello", "hello world", 0},
      {"hello world", "hello", 6},
      {"hello world", "help world", 2},
      {"héllo 👋", "héllo 👋🏽", 0},
      {"abcabc", "abc", 3},
      {"aaa", "aaaa", 0},
      {"same", "same", 0},
      {"x", "", 1},
  };
  for (const Case& c : cases) {
    crdt::Document doc;
    crdt::ObjId text;
    {
      auto tx = doc.transaction();
      text = *tx.put_object(crdt::root, "t", crdt::ObjType::Text);
      ASSERT_TRUE(tx.splice_text(text, 0, 0, c.before));
    }
    const size_t changes = doc.change_count();
    {
      auto tx = doc.transaction();
      auto changed = doc::splice_text_diffed(tx, text, c.after);
      ASSERT_TRUE(changed);
      EXPECT_EQ(*changed, std::string(c.before) != c.after) << c.before;
    }
    EXPECT_EQ(doc.text(text), c.after);
    if (std::string(c.before) == c.after) {
      EXPECT_EQ(doc.change_count(), changes);
      continue;
    }
    const auto change = doc.changes_since({}).back();
    size_t deletes = 0;
    for (const auto& op : change.ops) deletes += op.action == crdt::Action::Delete;
    EXPECT_EQ(deletes, c.deleted) << c.before << " -> " << c.after;
  }
}

}  // namespace
}  // namespace ruvo_ui
