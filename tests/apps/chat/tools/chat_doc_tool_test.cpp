// The document tool as a script would use it: exit codes, error texts, and a file that is
// never left damaged or half-written.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "crdt/storage.h"
#include "ruvo_ui/persist.h"
#include "scratch_dir.h"

namespace {

// Holds one tool run's exit status, or -1 when it did not exit normally, with everything it wrote
// to stdout and stderr.
struct Outcome {
  int status;
  std::string out, err;
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Wraps an argument in single quotes for the shell, and each quote inside becomes '\'' (close,
// escaped quote, reopen). For example, it's becomes 'it'\''s'. JSON, spaces and emoji therefore
// reach the tool as one unchanged argument.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each test gets a fresh scratch directory. file is the document path inside it and does not exist
// until a command creates it.
class Tool : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path file = dir.path() / "workspace.doc";

  // Runs the binary through std::system with every argument quoted and both streams redirected to
  // files in the scratch directory, which each run overwrites. WIFEXITED separates a normal exit
  // from a run ended by a signal. RUVO_CHAT_DOC_BIN is used as given, unquoted.
  Outcome run(std::vector<std::string> args) {
    std::string cmd = RUVO_CHAT_DOC_BIN;
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((dir.path() / "out").string()) + " 2>" + quote((dir.path() / "err").string());
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.path() / "out"), slurp(dir.path() / "err")};
  }
};

// Seeding, viewing and applying each run as a separate process, so every check also proves that
// the previous command saved its work. Views print compact JSON, while dump prints spaced keys and
// shows text under $text.
TEST_F(Tool, SeedViewApply) {
  ASSERT_EQ(run({"seed", file.string(), "demo"}).status, 0);
  const Outcome ws = run({"view", file.string(), "workspaces"});
  EXPECT_EQ(ws.status, 0);
  EXPECT_NE(ws.out.find(R"("id":"ws_acme","name":"Acme Design")"), std::string::npos) << ws.out;

  const Outcome posted = run({"apply", file.string(),
                          R"({"SendMessage":{"channel":"c_random","id":"m_cli","author":"u_me","ts":1,"text":"from a script"}})"});
  EXPECT_EQ(posted.status, 0) << posted.err;
  const Outcome msgs = run({"view", file.string(), "messages", "c_random"});
  EXPECT_NE(msgs.out.find(R"("text":"from a script")"), std::string::npos) << msgs.out;
  EXPECT_NE(run({"view", file.string(), "unread", "u_me"}).out.find(R"("c_random":1)"), std::string::npos);
  const Outcome dump = run({"dump", file.string()});
  EXPECT_NE(dump.out.find(R"("$text": "from a script")"), std::string::npos);
}

// Each apply adds to the end of the file what it changed; a fresh process reads all of it.
TEST_F(Tool, AppliesInARowSurviveReloading) {
  ASSERT_EQ(run({"seed", file.string(), "demo"}).status, 0);
  // Each step gives an action, the channel to view and a fragment expected there. Together they
  // cover a new message, a reply with a parent, an edit that keeps the earlier text in history, a
  // reaction and a pin.
  const struct {
    std::string action;
    std::string view_channel;
    std::string expected;  // in the channel's messages afterwards
  } steps[] = {
      {R"({"SendMessage":{"channel":"c_random","id":"m_cli1","author":"u_me","ts":1,"text":"first from a script"}})",
       "c_random", R"("id":"m_cli1","channel":"c_random","author":"u_me","text":"first from a script")"},
      {R"({"SendMessage":{"channel":"c_random","id":"m_cli2","author":"u_bot","ts":2,"text":"a reply","parent":"m_cli1"}})",
       "c_random", R"("text":"a reply","history":[],"reactions":[],"mentions":[],"parent":"m_cli1")"},
      {R"({"EditMessage":{"channel":"c_crit","id":"m_open","text":"edited by a script","ts":9}})", "c_crit",
       R"("text":"edited by a script","history":[{"ts":9,"text":"Morning!)"},
      {R"({"AddReaction":{"channel":"c_crit","msg":"m_open","emoji":"👀","user":"u_bot"}})", "c_crit",
       R"({"emoji":"👀","users":["u_bot"]})"},
      {R"({"PinMessage":{"channel":"c_crit","msg":"m_open","pinned":true}})", "c_crit",
       R"("edited":true,"pinned":true)"},
  };
  // Each apply must leave the file longer, with all of its old bytes as an unchanged prefix.
  for (const auto& step : steps) {
    const std::string before = slurp(file);
    const Outcome applied = run({"apply", file.string(), step.action});
    ASSERT_EQ(applied.status, 0) << step.action << applied.err;
    const std::string after = slurp(file);
    ASSERT_GT(after.size(), before.size()) << step.action;
    EXPECT_EQ(after.substr(0, before.size()), before) << "rewritten instead of appended: " << step.action;
  }
  // Every change is there for the next process, whichever apply made it.
  for (const auto& step : steps) {
    const Outcome msgs = run({"view", file.string(), "messages", step.view_channel});
    EXPECT_NE(msgs.out.find(step.expected), std::string::npos) << step.expected << "\n" << msgs.out;
  }
  const std::string bytes = slurp(file);
  // Loads the raw file directly: one chunk from the seed plus one per apply, six here, and no torn
  // record at the end.
  const auto loaded = crdt::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->chunks, 1 + std::size(steps));
  EXPECT_FALSE(loaded->dropped_torn_record);
  // Every process wrote as the one actor of this file's device.
  std::set<crdt::ActorId> writers;
  // changes_since({}) yields every change in the document. A single actor among them shows that
  // each run reused the file's identity instead of making a new one.
  for (const crdt::Change& c : loaded->doc->changes_since({})) writers.insert(c.actor);
  EXPECT_EQ(writers.size(), 1u);
}

// A crash in the middle of an append leaves part of a record at the end. The next apply
// must not write behind it, where the file would no longer load.
TEST_F(Tool, ApplyAfterATornAppendKeepsTheFileWhole) {
  ASSERT_EQ(run({"seed", file.string(), "demo"}).status, 0);
  const std::string seeded = slurp(file);
  ASSERT_EQ(run({"apply", file.string(),
                 R"({"SendMessage":{"channel":"c_random","id":"m_kept","author":"u_me","ts":1,"text":"kept before the crash"}})"})
                .status,
            0);
  // The bytes after the seeded prefix are exactly the record one apply appended. Requiring more
  // than 8 bytes means its half, appended next to mimic a cut-short write, is non-empty and
  // shorter than a whole record.
  const std::string record = slurp(file).substr(seeded.size());
  ASSERT_GT(record.size(), 8u);
  std::ofstream(file, std::ios::binary | std::ios::app) << record.substr(0, record.size() / 2);

  const Outcome applied = run({"apply", file.string(),
                               R"({"SendMessage":{"channel":"c_random","id":"m_after","author":"u_me","ts":2,"text":"after the crash"}})"});
  // The next apply must succeed, and the result must load without any torn record. Both the
  // message from before the torn write and the new one must be readable.
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::string bytes = slurp(file);
  const auto loaded = crdt::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->dropped_torn_record);
  const Outcome msgs = run({"view", file.string(), "messages", "c_random"});
  EXPECT_NE(msgs.out.find("kept before the crash"), std::string::npos) << msgs.out;
  EXPECT_NE(msgs.out.find("after the crash"), std::string::npos) << msgs.out;
}

// resources lists each action with its name, label, parameter and whether it is destructive.
// invoke prints chat.action with the action's JSON and applies it, with --as choosing the author.
// An operation such as open prints chat.operation and leaves the file byte for byte unchanged. An
// unknown resource or action exits with status 2.
TEST_F(Tool, OutsideCallersActThroughResources) {
  ASSERT_EQ(run({"seed", file.string(), "demo"}).status, 0);
  const Outcome tree = run({"resources", file.string()});
  EXPECT_EQ(tree.status, 0);
  EXPECT_NE(tree.out.find(R"({"name":"delete","label":"Delete channel","parameter":null,"destructive":true})"),
            std::string::npos);

  const Outcome posted = run({"invoke", file.string(), "chat.channel:c_crit", "post", "status report", "--as", "u_bot"});
  EXPECT_EQ(posted.status, 0) << posted.err;
  EXPECT_TRUE(posted.out.starts_with("chat.action {\"SendMessage\"")) << posted.out;
  EXPECT_NE(run({"view", file.string(), "messages", "c_crit"}).out.find(R"("author":"u_bot","text":"status report")"),
            std::string::npos);

  const std::string before = slurp(file);
  const Outcome nav = run({"invoke", file.string(), "chat.person:u_aria", "open"});
  EXPECT_EQ(nav.out, "chat.operation {\"OpenPerson\":{\"user\":\"u_aria\"}}\n");
  EXPECT_EQ(slurp(file), before);  // an operation changes nothing
  EXPECT_EQ(run({"invoke", file.string(), "chat.channel:c_none", "open"}).status, 2);
  EXPECT_EQ(run({"invoke", file.string(), "chat.channel:c_crit", "fly"}).status, 2);

  const Outcome hits = run({"search", file.string(), "status"});
  EXPECT_NE(hits.out.find(R"("title":"status report")"), std::string::npos) << hits.out;
}

// Searches answer from an index kept beside the file, which follows applies and is made
// anew when it is found damaged.
TEST_F(Tool, SearchesFollowAppliesThroughTheIndexBesideTheFile) {
  ASSERT_EQ(run({"seed", file.string(), "demo"}).status, 0);
  // The first search creates the index, named after the document path with .search appended.
  const std::filesystem::path index = file.string() + ".search";
  EXPECT_NE(run({"search", file.string(), "crit"}).out.find(R"("address":"chat.channel:c_crit")"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(index));
  const std::string posted =
      R"({"SendMessage":{"channel":"c_random","id":"m_zebra","author":"u_me","ts":1,"text":"zebra crossing notes"}})";
  ASSERT_EQ(run({"apply", file.string(), posted}).status, 0);
  const std::string hit = R"({"group":"Messages","title":"zebra crossing notes","detail":"You · #random · Acme Design",)"
                          R"("address":"chat.message:m_zebra","action":"chat.message:m_zebra#open"})";
  // The whole output is compared, so the new message must be the only hit, with its fields in this
  // order.
  EXPECT_EQ(run({"search", file.string(), "zebra"}).out, "[" + hit + "]\n");
  // Overwrites the index with 5000 bytes of noise. The next search must still succeed and give the
  // same answer.
  std::ofstream(index, std::ios::binary | std::ios::trunc) << std::string(5000, '\x07');
  const Outcome after_damage = run({"search", file.string(), "zebra"});
  EXPECT_EQ(after_damage.status, 0) << after_damage.err;
  EXPECT_EQ(after_damage.out, "[" + hit + "]\n");
}

// Status 1 marks a file that cannot be used: missing, locked, not a document, or not a regular
// file. Status 2 marks a bad request: a malformed action, a missing argument or an unknown
// command. In every case the file is left as it was, or is not created.
TEST_F(Tool, ErrorsLeaveTheFileAlone) {
  const Outcome missing = run({"dump", file.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(run({"apply", file.string(), R"({"DeleteChannel":{"id":"c"}})"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_EQ(run({"seed", file.string(), "home"}).status, 0);
  const std::string before = slurp(file);
  // The action has no ts field, so it is rejected with status 2 and the file is not touched.
  const Outcome bad = run({"apply", file.string(), R"({"SendMessage":{"channel":"c_general","id":"m","author":"u","text":"t"}})"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("missing field `ts`"), std::string::npos) << bad.err;
  EXPECT_EQ(slurp(file), before);

  {
    // While this process holds the document lock, the tool's apply fails with status 1 and writes
    // nothing. The lock is released when the block ends.
    auto lock = ruvo_ui::persist::lock_document(file);
    ASSERT_TRUE(std::holds_alternative<ruvo_ui::persist::DocumentLock>(lock));
    const Outcome busy = run({"apply", file.string(), R"({"RenameChannel":{"id":"c_general","name":"x"}})"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("in use by another process"), std::string::npos) << busy.err;
    EXPECT_EQ(slurp(file), before);
  }

  // Content that does not load as a document is refused, and the file is not rewritten.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a document";
  const Outcome garbage = run({"apply", file.string(), R"({"RenameChannel":{"id":"c_general","name":"x"}})"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_NE(garbage.err.find("not a document file"), std::string::npos) << garbage.err;
  EXPECT_EQ(slurp(file), "not a document");

  EXPECT_EQ(run({"view", file.string()}).status, 2);
  EXPECT_EQ(run({"frobnicate", file.string()}).status, 2);

  // Neither waited on nor read without end.
  const std::filesystem::path fifo = dir.path() / "fifo";
  // A FIFO would block on open or read, and /dev/zero, reached through a symlink, never ends. Both
  // must be refused as not regular files, with status 1.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path device = dir.path() / "device";
  std::filesystem::create_symlink("/dev/zero", device);
  for (const auto& path : {fifo, device}) {
    const Outcome odd = run({"dump", path.string()});
    EXPECT_EQ(odd.status, 1) << path;
    EXPECT_NE(odd.err.find("not a regular file"), std::string::npos) << odd.err;
  }
}

}  // namespace
