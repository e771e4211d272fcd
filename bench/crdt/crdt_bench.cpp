// Speed and size of the document library on two workloads; one figure a line:
//   crdt-bench trace FILE              a character-by-character editing trace (gzipped JSON)
//   crdt-bench chat [--messages N]     a chat-shaped document, 100,000 messages by default
//                                      (loaded in LOAD_RUNS fresh processes, three by default)
//   crdt-bench hostile                 shapes of history that peers could send to make
//                                      work quadratic: many actors, a chain newest first,
//                                      deep nesting, inserts at a list's head, typing
//                                      backwards

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/storage.h"
#include "crdt/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
void figure(const char* name, double value, const char* unit) { std::printf("%s %.1f %s\n", name, value, unit); }

std::string gunzip(const char* path) {
  gzFile f = gzopen(path, "rb");
  if (!f) return {};
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

struct Patch {
  size_t pos, del;
  std::string ins;
};

int trace(const char* path) {
  const std::string raw = gunzip(path);
  if (raw.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  const auto json = nlohmann::json::parse(raw);
  std::vector<Patch> patches;
  for (const auto& txn : json["txns"])
    for (const auto& p : txn["patches"]) patches.push_back({p[0].get<size_t>(), p[1].get<size_t>(), p[2].get<std::string>()});
  const std::string expected = json["endContent"].get<std::string>();

  crdt::Document doc;
  crdt::ObjId text;
  {
    auto tx = doc.transaction();
    text = *tx.put_object(crdt::root, "text", crdt::ObjType::Text);
  }
  const auto t0 = Clock::now();
  for (const Patch& p : patches) {
    auto tx = doc.transaction();
    if (!tx.splice_text(text, p.pos, p.del, p.ins)) {
      std::fprintf(stderr, "splice failed\n");
      return 1;
    }
  }
  figure("trace.apply", ms_since(t0), "ms");
  if (doc.text(text) != expected) {
    std::fprintf(stderr, "final text differs from endContent\n");
    return 1;
  }
  const auto ts = Clock::now();
  const auto bytes = crdt::save(doc);
  figure("trace.save_time", ms_since(ts), "ms");
  figure("trace.save", static_cast<double>(bytes.size()), "bytes");
  if (const char* keep = std::getenv("CRDT_BENCH_KEEP"); keep && *keep == '/') {
    // For looking inside: CRDT_BENCH_KEEP=/some/file.
    std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  const auto tl = Clock::now();
  auto loaded = crdt::load(bytes);
  const size_t length = loaded ? loaded->doc->length(loaded->doc->get(crdt::root, "text")->obj) : 0;
  figure("trace.load", ms_since(tl), "ms");
  if (length != expected.size()) {
    std::fprintf(stderr, "loaded text differs\n");
    return 1;
  }
  return 0;
}

// The same messages as the peers' scripts: mulberry32 from one seed.
struct Rng {
  uint32_t a;
  double operator()() {
    a += 0x6d2b79f5u;
    uint32_t t = a;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }
};

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    const std::string all =
        "the a to and of in is it you that for on with this be are have was not at "
        "we can just so but do if what about will all my your get me up out like "
        "know think one time good now there more when some then here see going "
        "yes no ok sure thanks please maybe today tomorrow later morning tonight "
        "meeting call build release branch review merge test tests server client "
        "update fixed broken issue bug patch deploy staging version notes draft "
        "design screen button window message channel thread reply team project "
        "lunch coffee weekend holiday week month plan idea question answer docs "
        "looks great nice works again still already soon quick small big new old "
        "check send share push pull try start finish ready done wait sorry agree "
        "happy late early first last next back home office remote network cache "
        "memory speed crash log error file folder image photo video link note";
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
      const size_t sp = all.find(' ', at);
      out.push_back(all.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    return out;
  }();
  return w;
}

struct Message {
  std::string id, author, text;
  int64_t ts;
};

std::vector<Message> make_messages(size_t count) {
  Rng r{0x5eed1234u};
  const auto& w = words();
  std::vector<std::string> authors;
  while (authors.size() < 20) {
    const std::string a = "u_" + std::to_string(1000 + static_cast<int>(r() * 9000));
    if (std::find(authors.begin(), authors.end(), a) == authors.end()) authors.push_back(a);
  }
  auto pick_word = [&] { return w[static_cast<size_t>(r() * static_cast<double>(w.size()))]; };
  int64_t ts = 1700000000;
  std::vector<Message> out(count);
  for (auto& m : out) {
    ts += 1 + static_cast<int64_t>(r() * 30);
    char hex[33];
    for (int k = 0; k < 4; ++k) std::snprintf(hex + 8 * k, 9, "%08x", static_cast<uint32_t>(r() * 4294967296.0));
    m.id = std::string("m_") + hex;
    m.author = authors[static_cast<size_t>(r() * static_cast<double>(authors.size()))];
    const size_t target = 70 + static_cast<size_t>(r() * 21);
    std::string s = pick_word();
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    for (;;) {
      const std::string& next = pick_word();
      if (s.size() + 1 + next.size() > target) break;
      s += ' ' + next;
    }
    s += r() < 0.2 ? "?" : ".";
    m.text = std::move(s);
    m.ts = ts;
  }
  return out;
}

constexpr size_t channels = 50;
constexpr const char* read_channel = "c_07";

std::string channel_id(size_t i) {
  char b[8];
  std::snprintf(b, sizeof b, "c_%02zu", i);
  return b;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int chat_load(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto tl = Clock::now();
  auto loaded = crdt::load(bytes);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  figure("chat.load", ms_since(tl), "ms");
  crdt::Document& doc = *loaded->doc;
  const auto tr = Clock::now();
  // As a view would: each message's fields in one pass.
  const auto list = doc.get(doc.get(crdt::root, "messages")->obj, read_channel)->obj;
  size_t chars = 0, n = 0;
  for (const crdt::Value& m : doc.values(list)) {
    ++n;
    for (const auto& [key, value] : doc.entries(m.obj)) {
      if (value.kind == crdt::ValueKind::Text) {
        chars += doc.text(value.obj).size();
      } else if (value.kind == crdt::ValueKind::List) {
        chars += doc.length(value.obj);
      } else if (const auto* s = std::get_if<std::string>(&value.scalar)) {
        chars += s->size();
      } else {
        ++chars;
      }
    }
  }
  figure("chat.read_channel", ms_since(tr), "ms");
  figure("chat.peak_rss", peak_rss_mib(), "MiB");
  // The first change after opening, as the application makes it: committed, then encoded to
  // be appended to the file (which needs the hashes of what it depends on).
  const auto tc = Clock::now();
  const size_t before = doc.change_count();
  {
    auto tx = doc.transaction();
    (void)tx.put(tx.get(list, size_t{0})->obj, "edited", true);  // the channel's first message
  }
  const auto record = crdt::save_from(doc, before);
  figure("chat.first_change", ms_since(tc), "ms");
  if (record.empty()) return 1;
  if (n == 0 || chars == 0) return 1;
  return 0;
}

// Builds the chat and saves it, returning the file's bytes.
std::vector<uint8_t> build_chat(size_t count) {
  const auto messages = make_messages(count);
  crdt::Document doc;
  const auto tb = Clock::now();
  std::vector<crdt::ObjId> lists;
  {
    auto tx = doc.transaction();
    const auto root_map = *tx.put_object(crdt::root, "messages", crdt::ObjType::Map);
    for (size_t c = 0; c < channels; ++c) lists.push_back(*tx.put_object(root_map, channel_id(c), crdt::ObjType::List));
  }
  for (size_t start = 0; start < messages.size(); start += 100) {
    auto tx = doc.transaction();
    for (size_t i = start; i < std::min(messages.size(), start + 100); ++i) {
      const Message& m = messages[i];
      const auto list = lists[i % channels];
      const auto msg = *tx.insert_object(list, tx.length(list), crdt::ObjType::Map);
      (void)tx.put(msg, "id", m.id);
      (void)tx.put(msg, "author", m.author);
      (void)tx.put(msg, "ts", m.ts);
      (void)tx.put(msg, "parent", std::monostate{});
      (void)tx.put(msg, "edited", false);
      const auto text = *tx.put_object(msg, "text", crdt::ObjType::Text);
      (void)tx.splice_text(text, 0, 0, m.text);
      (void)tx.put_object(msg, "reactions", crdt::ObjType::List);
    }
  }
  figure("chat.build", ms_since(tb), "ms");
  auto bytes = crdt::save(doc);
  figure("chat.save", static_cast<double>(bytes.size()), "bytes");
  figure("chat.build_peak_rss", peak_rss_mib(), "MiB");
  return bytes;
}

// A device with nothing joins: a sync session from the saved chat to an empty document,
// every message through its encoding. Figures: the bytes on the wire, against the file's,
// and the largest message.
void join(std::span<const uint8_t> file) {
  auto loaded = crdt::load(file);
  if (!loaded) return;
  crdt::Document& full = *loaded->doc;
  crdt::Document empty;
  crdt::SyncState a, b;
  size_t wire = 0, largest = 0;
  const auto t = Clock::now();
  for (int round = 0; round < 10000; ++round) {
    bool any = false;
    for (auto [from, to, sfrom, sto] : {std::tuple{&full, &empty, &a, &b}, std::tuple{&empty, &full, &b, &a}}) {
      auto msg = crdt::generate_sync_message(*from, *sfrom);
      if (!msg) continue;
      any = true;
      const auto bytes = crdt::encode_sync_message(*msg);
      wire += bytes.size();
      largest = std::max(largest, bytes.size());
      auto decoded = crdt::decode_sync_message(bytes);
      if (!decoded || !crdt::receive_sync_message(*to, *sto, *decoded)) return;
    }
    if (!any) break;
  }
  if (empty.heads() != full.heads()) return;
  figure("chat.join", ms_since(t), "ms");
  figure("chat.join_wire_per_file_byte", static_cast<double>(wire) / static_cast<double>(file.size()), "x");
  figure("chat.join_largest_message", static_cast<double>(largest), "bytes");
}

int chat(const char* self, size_t count) {
  // The document that was built is gone before the file is loaded, as when the program is
  // started again: its memory is not held while the other process loads.
  const auto bytes = build_chat(count);
  join(bytes);

  char dir[] = "/tmp/crdt-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/chat.doc";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::fflush(stdout);
  // Loading is measured in fresh processes, as a restart would see it, `LOAD_RUNS` of them
  // (three unless told): each figure is their median, as the speed of a machine shared with
  // others changes from one run to the next.
  const char* runs_env = std::getenv("LOAD_RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 3);
  const std::string cmd = std::string(self) + " chat-load " + path;
  std::vector<std::pair<std::string, std::string>> names;  // and units, as they first came
  std::map<std::string, std::vector<double>> values;
  int rc = 0;
  for (int run = 0; run < runs && rc == 0; ++run) {
    FILE* child = popen(cmd.c_str(), "r");
    if (!child) return 1;
    char line[256];
    while (std::fgets(line, sizeof line, child)) {
      char name[128], unit[64];
      double value;
      if (std::sscanf(line, "%127s %lf %63s", name, &value, unit) != 3) continue;
      if (!values.count(name)) names.emplace_back(name, unit);
      values[name].push_back(value);
    }
    rc = pclose(child);
  }
  for (const auto& [name, unit] : names) {
    auto& v = values[name];
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    figure(name.c_str(), v[v.size() / 2], unit.c_str());
  }
  if (!std::getenv("CRDT_BENCH_KEEP")) {
    std::remove(path.c_str());
    rmdir(dir);
  } else {
    std::fprintf(stderr, "kept %s\n", path.c_str());
  }
  return rc == 0 ? 0 : 1;
}

using namespace crdt;

ActorId numbered_actor(uint32_t n) {
  ActorId a;
  a.bytes.fill(0x5a);
  std::memcpy(a.bytes.data(), &n, sizeof n);
  return a;
}

int hostile() {
  // Many actors, a change each (a launch that wrote once, or a peer inventing them).
  {
    constexpr uint32_t actors = 16000;
    std::vector<Change> changes;
    for (uint32_t i = 0; i < actors; ++i) {
      Change c;
      c.actor = numbered_actor(i);
      c.seq = 1;
      c.start_op = 1;
      Op op;
      op.action = Action::Set;
      op.key = "k" + std::to_string(i);
      op.value = int64_t{i};
      c.ops = {op};
      changes.push_back(std::move(c));
    }
    auto t = Clock::now();
    Document doc;
    if (!doc.apply_changes(changes)) return 1;
    figure("hostile.actors_apply", ms_since(t), "ms");
    const auto bytes = save(doc);
    t = Clock::now();
    auto loaded = load(bytes);
    if (!loaded) return 1;
    figure("hostile.actors_load", ms_since(t), "ms");
  }
  // A chain of changes delivered newest first: all wait until the oldest arrives.
  {
    Document a;
    for (int i = 0; i < 8000; ++i) {
      auto tx = a.transaction();
      (void)tx.put(root, "n", int64_t{i});
    }
    auto changes = a.changes_since({});
    std::reverse(changes.begin(), changes.end());
    const auto t = Clock::now();
    Document b;
    if (!b.apply_changes(changes) || b.waiting_changes() != 0) return 1;
    figure("hostile.chain_newest_first", ms_since(t), "ms");
  }
  // Maps nested as deep as they go (a peer asking for 40,000 levels), a change a level,
  // then edits at the bottom.
  {
    Document doc;
    ObjId at = root;
    auto t = Clock::now();
    int depth = 0;
    for (; depth < 40000; ++depth) {
      auto tx = doc.transaction();
      auto made = tx.put_object(at, "m", ObjType::Map);
      if (!made) break;
      at = *made;
    }
    figure("hostile.deep_nesting", ms_since(t), "ms");
    figure("hostile.deep_nesting_levels", depth, "levels");
    t = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto tx = doc.transaction();
      (void)tx.put(at, "k", int64_t{i});
    }
    figure("hostile.deep_edits_1000", ms_since(t), "ms");
  }
  // Inserts at a list's head, each with a lower counter than the one before (from many
  // actors), so that every one sorts after all the others there.
  {
    constexpr uint32_t inserts = 16000;
    Document first(numbered_actor(0));
    {
      auto tx = first.transaction();
      (void)tx.put_object(root, "l", ObjType::List);
    }
    std::vector<Change> changes = first.changes_since({});
    const ChangeHash base = first.heads().front();
    for (uint32_t i = 0; i < inserts; ++i) {
      Change c;
      c.actor = numbered_actor(i + 1);
      c.seq = 1;
      c.start_op = inserts + 2 - i;
      c.deps = {base};
      c.other_actors = {numbered_actor(0)};
      Op op;
      op.action = Action::Set;
      op.obj = OpId{1, 1};
      op.insert = true;
      op.value = int64_t{i};
      c.ops = {op};
      changes.push_back(std::move(c));
    }
    const auto t = Clock::now();
    Document doc;
    if (!doc.apply_changes(changes)) return 1;
    figure("hostile.head_inserts", ms_since(t), "ms");
  }
  // Typing backwards, each key before the one typed last (20,000 keys, each its own element
  // before the last), by one peer; applied by another, which had typed a key at that place
  // meanwhile, so that its key is placed beside the whole chain.
  {
    constexpr int keys = 20000;
    Document a(numbered_actor(1)), b(numbered_actor(2));
    ObjId text;
    {
      auto tx = a.transaction();
      text = *tx.put_object(root, "t", ObjType::Text);
      (void)tx.splice_text(text, 0, 0, "X");
    }
    if (!b.apply_changes(a.changes_since({}))) return 1;
    const auto base = a.heads();
    auto t = Clock::now();
    for (int i = 0; i < keys; ++i) {
      auto tx = a.transaction();
      (void)tx.splice_text(text, 1, 0, "k");
    }
    figure("hostile.backward_typing_20k", ms_since(t), "ms");
    const ObjId text_b = b.get(root, "t")->obj;  // ids name actors by each document's own table
    {
      auto tx = b.transaction();
      (void)tx.splice_text(text_b, 1, 0, "b");
    }
    t = Clock::now();
    if (!b.apply_changes(a.changes_since(base)) || b.length(text_b) != keys + 2) return 1;
    figure("hostile.backward_typing_20k_apply", ms_since(t), "ms");
    // And the other way: the one key placed beside the whole chain, which it must pass.
    t = Clock::now();
    if (!a.apply_changes(b.changes_since(a.heads())) || a.length(text) != keys + 2) return 1;
    figure("hostile.backward_typing_beside_20k", ms_since(t), "ms");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "trace") == 0) return trace(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "chat") == 0) {
    const size_t count = argc >= 4 && std::strcmp(argv[2], "--messages") == 0 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    return chat(argv[0], count);
  }
  if (argc >= 3 && std::strcmp(argv[1], "chat-load") == 0) return chat_load(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "hostile") == 0) return hostile();
  std::fprintf(stderr, "usage: %s trace FILE | chat [--messages N] | hostile\n", argv[0]);
  return 2;
}
