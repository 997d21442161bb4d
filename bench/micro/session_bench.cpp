// Small-transaction commits per second at each durability level, and the
// time a durable open takes to recover a log, per MB of log.
// Run in a release build; compare levels with each other, not across machines.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "graph/dir_graph/node_write.h"
#include "graph/session/durable_open.h"
#include "graph/session/session.h"

namespace {

using namespace tessel;
using namespace tessel::session;

std::string temp_dir() {
  char tmpl[] = "/tmp/tessel-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}
void remove_dir(const std::string& dir) { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

bool commit_one(Session& s, std::int64_t id) {
  Transaction tx = s.begin();
  DirGraph* g = transaction_working_copy(tx).value();
  (void)write_node_row(*g, Value(id), Value("n"), "Item", NodeProperties{{"v", Value(id)}, {"tag", Value("x")}});
  return std::holds_alternative<Committed>(s.commit(std::move(tx)));
}

// Argument: 0 "off" (no log), 1 "normal", 2 "full".
void BM_SmallTransactionCommit(benchmark::State& state) {
  const std::string dir = temp_dir();
  auto level = static_cast<Durability>(state.range(0));
  auto s = open_session(dir + "/g.tqz", level).value();
  std::int64_t id = 0;
  for (auto _ : state) {
    if (!commit_one(*s, id++)) state.SkipWithError("commit refused");
  }
  state.SetItemsProcessed(state.iterations());
  s.reset();
  remove_dir(dir);
}
BENCHMARK(BM_SmallTransactionCommit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Argument: number of logged commits to recover.
void BM_RecoverLog(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/g.tqz";
  {
    auto s = open_session(path, Durability::Normal).value();
    for (std::int64_t i = 0; i < state.range(0); ++i) commit_one(*s, i);
  }
  struct stat st {};
  ::stat((path + "-wal").c_str(), &st);
  const double log_mb = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
  for (auto _ : state) {
    auto s = open_session(path, Durability::Normal);
    if (!s.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(st.st_size));
  state.counters["log_MB"] = log_mb;
  remove_dir(dir);
}
BENCHMARK(BM_RecoverLog)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
