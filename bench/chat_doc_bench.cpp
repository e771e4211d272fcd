// The workspace document at the size of a busy team: 100,000 messages over 50 channels.
//
// ApplySendMessages posts them one action and one change at a time, the way the window
// does; ProjectChannel reads one 2,000-message channel into view records; UnreadCounts
// counts unread messages in every channel of the workspace for one person, with what is
// known from earlier reads and after a merged change has made it stale. ResourceTree,
// SearchCatalogBuild and SearchQueries do the same for what menus, outside callers and
// the global search see.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "actions/resources.h"
#include "actions/search.h"
#include "busy_workspace.h"
#include "doc/apply.h"
#include "doc/records.h"
#include "doc/view.h"

namespace chat {
namespace {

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

// The same after a change from elsewhere, which makes every derived count stale.
void UnreadCountsAfterMerge(benchmark::State& state) {
  auto& doc = const_cast<crdt::Document&>(busy_workspace());
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tx = doc.transaction();
      (void)tx.put(crdt::root, "bench-touch", ++n);
    }
    state.ResumeTiming();
    uint64_t total = 0;
    for (const ChannelView& c : list_channels(doc)) total += unread_count(doc, c.id, "u_reader");
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(UnreadCountsAfterMerge)->Unit(benchmark::kMillisecond);

void ResourceTree(benchmark::State& state) {
  const auto& doc = busy_workspace();
  size_t n = 0;
  for (auto _ : state) {
    const auto tree = resource_tree(ResourceSource::read(doc, "u_0"));
    n = tree.size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["roots"] = static_cast<double>(n);
}
BENCHMARK(ResourceTree)->Unit(benchmark::kMillisecond);

void SearchCatalogBuild(benchmark::State& state) {
  const auto& doc = busy_workspace();
  size_t entries = 0;
  for (auto _ : state) {
    const auto provider = ChatSearchProvider::build(ResourceSource::read(doc, "u_0"));
    entries = provider->stats().entries;
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(SearchCatalogBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

// What the window pays when it hands the toolkit a provider: the index fills on its own thread.
void SearchProviderHandOver(benchmark::State& state) {
  const auto& doc = busy_workspace();
  for (auto _ : state) {
    auto provider = ChatSearchProvider::build(ResourceSource::read(doc, "u_0"), true);
    state.PauseTiming();
    provider.reset();  // stops and joins the filling thread, outside the measurement
    state.ResumeTiming();
  }
}
BENCHMARK(SearchProviderHandOver)->Unit(benchmark::kMillisecond)->Iterations(3);

// Median and 99th percentile over a mix of queries: rare and common words, a word inside
// another, two words, and a two-letter query that the trigram index cannot serve.
void SearchQueries(benchmark::State& state) {
  static const auto provider = ChatSearchProvider::build(ResourceSource::read(busy_workspace(), "u_0"));
  const std::vector<std::string> queries = {"Message 4242", "motion tokens", "overlay", "channel 17", "agreed",
                                            "erla",         "zzzz",          "me",      "tokens we",  "Message 99999"};
  // The processor time of the query's own thread as well: on a machine shared with other
  // work, a query descheduled for a time slice shows in the wall time only.
  auto thread_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  std::vector<double> ms, cpu_ms;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = thread_ms();
      auto page = provider->query_page(q);
      benchmark::DoNotOptimize(page);
      cpu_ms.push_back(thread_ms() - c0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["p99_cpu_ms"] = cpu_ms[std::min(cpu_ms.size() - 1, cpu_ms.size() * 99 / 100)];
}
BENCHMARK(SearchQueries)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace chat

BENCHMARK_MAIN();
