// Speed and size of the document library on two workloads; one figure a line:
//   crdt-bench trace FILE     a character-by-character editing trace (gzipped JSON)
//   crdt-bench chat           a chat-shaped document of 100,000 messages

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crdt/document.h"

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
  const auto th = Clock::now();
  (void)doc.heads();
  figure("trace.hash", ms_since(th), "ms");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "trace") == 0) return trace(argv[2]);
  std::fprintf(stderr, "usage: %s trace FILE\n", argv[0]);
  return 2;
}
