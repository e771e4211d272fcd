// The workspace document at the size of a busy team: 100,000 messages over 50 channels.
//
// ApplySendMessages posts them one action and one change at a time, the way the window
// does; ProjectChannel reads one 2,000-message channel into view records; UnreadCounts
// counts unread messages in every channel of the workspace for one person.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "doc/apply.h"
#include "doc/view.h"

namespace chat {
namespace {

constexpr int channels = 50;
constexpr int messages = 100000;

std::string channel_id(int c) { return "c_" + std::to_string(c); }

std::string body(int i) {
  std::string s = "Message " + std::to_string(i) + " about the call overlay grid and the motion tokens we agreed";
  s.resize(80, '.');
  return s;
}

void add_channels(crdt::Document& doc) {
  auto tx = doc.transaction();
  apply_chat_action(CreateCategory{"ws", "cat", "Channels"}, tx);
  for (int c = 0; c < channels; ++c) {
    apply_chat_action(CreateChannel{"ws", "cat", channel_id(c), "channel " + std::to_string(c), ChannelKind::Text}, tx);
  }
}

void post_all(crdt::Document& doc) {
  for (int i = 0; i < messages; ++i) {
    auto tx = doc.transaction();
    // Every tenth message replies to the one before it in its channel.
    std::optional<std::string> parent;
    if (i % 10 == 9) parent = "m_" + std::to_string(i - channels);
    apply_chat_action(SendMessage{channel_id(i % channels), "m_" + std::to_string(i), "u_" + std::to_string(i % 7),
                                  1782400000 + i, body(i), parent, std::nullopt, {}, std::nullopt},
                      tx);
  }
}

const crdt::Document& busy_workspace() {
  static const std::unique_ptr<crdt::Document> doc = [] {
    auto d = std::make_unique<crdt::Document>();
    add_channels(*d);
    post_all(*d);
    return d;
  }();
  return *doc;
}

void ApplySendMessages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<crdt::Document>();
    add_channels(*doc);
    state.ResumeTiming();
    post_all(*doc);
    state.PauseTiming();
    if (top_level_count(*doc, "c_0") == 0) state.SkipWithError("nothing was posted");
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["messages"] = messages;
}
BENCHMARK(ApplySendMessages)->Unit(benchmark::kMillisecond)->Iterations(1);

void ProjectChannel(benchmark::State& state) {
  const auto& doc = busy_workspace();
  size_t n = 0;
  for (auto _ : state) {
    auto views = list_messages(doc, "c_7");
    n = views.size();
    benchmark::DoNotOptimize(views);
  }
  state.counters["messages"] = static_cast<double>(n);
}
BENCHMARK(ProjectChannel)->Unit(benchmark::kMillisecond);

void UnreadCounts(benchmark::State& state) {
  const auto& doc = busy_workspace();
  uint64_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const ChannelView& c : list_channels(doc)) total += unread_count(doc, c.id, "u_reader");
    benchmark::DoNotOptimize(total);
  }
  state.counters["unread"] = static_cast<double>(total);
}
BENCHMARK(UnreadCounts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace chat

BENCHMARK_MAIN();
