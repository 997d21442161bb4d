// The verification run: seeded random graphs, random read statements over
// each, and the oracles that compare the routes answering them. Each seed
// makes one graph and a list of statements; workers take seeds in turn
// until the seeds or the time run out. A mismatch is minimised and written
// as a case file block to its own file; the run ends with what each oracle
// ran and found and how often each fast route answered.
//
//   tessel_verify [--seconds N | --seeds N] [--seed S] [--statements K]
//                 [--jobs J] [--out DIR] [--allow-fault NAME]... [--show]
//                 [--long-max N] [--answer-seconds T] [--max-reports N]
//   tessel_verify --graph CREATE... --statement TEXT   (every route's answer)
//
// --seed S runs seeds S, S+1, ...; a mismatch names its seed, so
// `--seed S --seeds 1` runs its graph and statements again. The exit status
// is 1 when any oracle found a mismatch.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bulk_disk_graph.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/parallel/query_pool.h"
#include "graph/parallel/region_sharing.h"
#include "graph/parallel/usable_processors.h"
#include "minimise.h"
#include "oracles.h"
#include "path_oracle.h"
#include "platform/fast_routes.h"
#include "write_oracle.h"

namespace tessel::verify {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t seeds = 0;  // 0: until the time runs out
  double seconds = 0;
  std::size_t statements = 40;
  unsigned jobs = 1;
  std::string out;  // where mismatches are written; empty: printed only
  Avoided avoided;
  std::size_t max_reports = 20;               // distinct mismatches minimised and written
  bool show = false;                          // print every statement and the error it gave
  std::size_t long_max = 0;                   // the long type's most nodes (0: as drawn)
  std::vector<std::string> graph_statements;  // --graph: one statement's graph, for --statement
  std::string statement;                      // --statement: answer it by every route
  double answer_seconds = 10;                 // the time one answer may take
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--show") {
      o.show = true;
      continue;
    }
    if (arg == "--allow-fault") {
      if ((v = next()) == nullptr || !o.avoided.allow(v)) {
        fmt::print(stderr, "tessel_verify: --allow-fault takes a known fault's name\n");
        return false;
      }
      continue;
    }
    if ((v = next()) == nullptr) {
      fmt::print(stderr, "tessel_verify: {} takes a value\n", arg);
      return false;
    }
    if (arg == "--seed")
      o.seed = std::strtoull(v, nullptr, 10);
    else if (arg == "--seeds")
      o.seeds = std::strtoull(v, nullptr, 10);
    else if (arg == "--seconds")
      o.seconds = std::strtod(v, nullptr);
    else if (arg == "--statements")
      o.statements = std::strtoull(v, nullptr, 10);
    else if (arg == "--jobs")
      o.jobs = std::max(1u, static_cast<unsigned>(std::strtoul(v, nullptr, 10)));
    else if (arg == "--out")
      o.out = v;
    else if (arg == "--max-reports")
      o.max_reports = std::strtoull(v, nullptr, 10);
    else if (arg == "--graph")
      o.graph_statements.push_back(v);
    else if (arg == "--statement")
      o.statement = v;
    else if (arg == "--long-max")
      o.long_max = std::strtoull(v, nullptr, 10);
    else if (arg == "--answer-seconds")
      o.answer_seconds = std::strtod(v, nullptr);
    else {
      fmt::print(stderr, "tessel_verify: unknown option {}\n", arg);
      return false;
    }
  }
  if (o.seeds == 0 && o.seconds <= 0) o.seeds = 20;
  return true;
}

// The state the workers share.
class Run {
 public:
  explicit Run(const Options& o) : o_(o), start_(Clock::now()) {}

  void worker() {
    for (;;) {
      const std::uint64_t index = next_seed_.fetch_add(1);
      if (o_.seeds != 0 && index >= o_.seeds) return;
      if (out_of_time()) return;
      run_seed(o_.seed + index);
    }
  }

  int report() {
    // The batch checks count in the evaluator; each batch is a statement.
    const tessel::cypher::exec::BatchCheckCounts batches = tessel::cypher::exec::batch_check_counts();
    stats(Oracle::BatchedExpressions).statements = batches.compared;
    stats(Oracle::BatchedExpressions).runs = batches.compared;
    stats(Oracle::BatchedExpressions).mismatches = batches.mismatched;
    if (batches.mismatched != 0) fmt::print("\nfirst batched expression mismatch: {}\n", batches.first_mismatch);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    fmt::print("\nverify: {} graphs ({} failed to build) in {:.0f} s\n", graphs_.load(), graph_failures_.load(),
               elapsed);
    fmt::print("{:<30} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "oracle", "statements", "answers", "errored", "timed out",
               "mismatched");
    std::uint64_t mismatches = 0;
    for (std::size_t i = 0; i < stats_.size(); ++i) {
      const OracleStats& s = stats_[i];
      fmt::print("{:<30} {:>10} {:>10} {:>10} {:>10} {:>10}\n", kOracleNames[i], s.statements.load(), s.runs.load(),
                 s.errored.load(), s.timed_out.load(), s.mismatches.load());
      mismatches += s.mismatches.load();
    }
    fmt::print("\n{:<34} {:>12}\n", "planned operator", "statements");
    for (const auto& [name, count] : planned_operator_counts())
      fmt::print("{:<34} {:>12}{}\n", name, count, count == 0 ? "   (not reached)" : "");
    fmt::print("\n{:<40} {:>12}\n", "pass that shaped the plan", "statements");
    for (const auto& [name, count] : shaping_pass_counts())
      fmt::print("{:<40} {:>12}{}\n", name, count, count == 0 ? "   (not reached)" : "");
    fmt::print("\n{:<34} {:>12}\n", "fast route", "times taken");
    for (const fast_routes::RouteCount& r : fast_routes::route_counts())
      fmt::print("{:<34} {:>12}{}\n", r.name, r.count, r.count == 0 ? "   (not reached)" : "");
    const BulkDiskCounts bulk = bulk_disk_counts();
    fmt::print("\n{:<42} {:>12}\n", "disk graph, relationships bulk-loaded", "count");
    const std::pair<const char*, std::uint64_t> bulk_rows[] = {{"graphs made", bulk.graphs},
                                                               {"relationships read pending", bulk.pending_records},
                                                               {"answers before the save", bulk.answers_before_save},
                                                               {"answers after the save", bulk.answers_after_save}};
    for (const auto& [name, count] : bulk_rows)
      fmt::print("{:<42} {:>12}{}\n", name, count, count == 0 ? "   (not reached)" : "");
    const parallel_detail::RegionCounts regions = parallel_detail::region_counts();
    fmt::print("\n{:<34} {:>12}\n", "parallel region", "times run");
    fmt::print("{:<34} {:>12}{}\n", "on_the_caller_alone", regions.alone, regions.alone == 0 ? "   (not reached)" : "");
    fmt::print("{:<34} {:>12}{}\n", "shared_with_workers", regions.shared,
               regions.shared == 0 ? "   (not reached)" : "");
    std::vector<std::string_view> avoided;
    for (std::size_t i = 0; i < kFaultCount; ++i)
      if (o_.avoided.avoid[i]) avoided.push_back(kFaultNames[i].name);
    if (!avoided.empty()) fmt::print("\nknown faults kept away from: {}\n", fmt::join(avoided, ", "));
    if (mismatches == 0) {
      fmt::print("verify: no mismatch\n");
      return 0;
    }
    fmt::print("verify: {} mismatches ({} distinct written{})\n", mismatches, reported_.load(),
               o_.out.empty() ? "" : " to " + o_.out);
    return 1;
  }

 private:
  bool out_of_time() const {
    return o_.seconds > 0 && Clock::now() - start_ >= std::chrono::duration<double>(o_.seconds);
  }

  OracleStats& stats(Oracle o) { return stats_[static_cast<std::size_t>(o)]; }

  void run_seed(std::uint64_t seed) {
    Random random(seed);
    GraphSpec spec = random_graph(random, o_.avoided);
    // The ontology draws from a stream of its own, as the hop searches do.
    Random labels(seed ^ 0xC2B2AE3D27D4EB4FULL);
    draw_ontology(labels, spec);
    if (o_.long_max != 0) spec.long_type.count = std::min(spec.long_type.count, o_.long_max);
    auto graphs = GraphSet::make(spec);
    graphs_.fetch_add(1);
    if (!graphs.ok()) {
      graph_failures_.fetch_add(1);
      std::lock_guard lock(print_);
      fmt::print("seed {}: the graph did not build: {}\n", seed, graphs.error().to_string());
      return;
    }
    // The hop searches draw from a stream of their own, so the statements of
    // a seed stay those it always made.
    Random hops(seed ^ 0x9E3779B97F4A7C15ULL);
    if (std::optional<std::string> differ = compare_hop_searches(*graphs, hops, stats(Oracle::PathSearches))) {
      std::lock_guard lock(print_);
      fmt::print("seed {}: {}\n", seed, *differ);
    }
    // So do the path searches against their reference, on a graph of their
    // own: the seed's graph with weights.
    Random paths(seed ^ 0xD6E8FEB86659FD93ULL);
    if (std::optional<std::string> differ = compare_path_searches(spec, paths, stats(Oracle::ReferencePaths))) {
      std::lock_guard lock(print_);
      fmt::print("seed {}: {}\n", seed, *differ);
    }
    // So do the parameterised writes, each on fresh copies of the graph.
    Random writes(seed ^ 0xA0761D6478BD642FULL);
    if (std::optional<std::string> differ =
            compare_parameterised_writes(spec, writes, stats(Oracle::ParameterisedWrites))) {
      std::lock_guard lock(print_);
      fmt::print("seed {}: {}\n", seed, *differ);
    }
    Random deletes(seed ^ 0xE7037ED1A0B428DBULL);
    if (std::optional<std::string> differ =
            compare_parameterised_deletes(spec, deletes, stats(Oracle::ParameterisedWrites))) {
      std::lock_guard lock(print_);
      fmt::print("seed {}: {}\n", seed, *differ);
    }
    // A long graph is slow to read: fewer statements on it.
    const std::size_t statements =
        spec.long_type.count > 0 ? std::max<std::size_t>(1, o_.statements / 4) : o_.statements;
    for (std::size_t i = 0; i < statements && !out_of_time(); ++i) {
      const Query query = random_query(random, spec, o_.avoided);
      if (o_.show) show(*graphs, seed, query);
      const std::uint64_t batch_mismatches = tessel::cypher::exec::batch_check_counts().mismatched;
      std::optional<Mismatch> found = compare_routes(*graphs, spec, query, random, stats(Oracle::Routes));
      if (tessel::cypher::exec::batch_check_counts().mismatched != batch_mismatches) {
        // Another worker's statement may have found it; the description
        // names the expression and the row.
        std::lock_guard lock(print_);
        fmt::print(
            "seed {} statement {}: a batch evaluated on columns answered otherwise than its rows (first: {})\n{}\n",
            seed, i, tessel::cypher::exec::batch_check_counts().first_mismatch, query.text());
      }
      if (!found && query.partition_slot >= 0) {
        const std::string p = random_partition_predicate(random, spec, o_.avoided, query);
        found = partition(*graphs, spec, query, p, Oracle::Partition, stats(Oracle::Partition));
        if (!found) found = partition(*graphs, spec, query, p, Oracle::PartitionCount, stats(Oracle::PartitionCount));
      }
      if (found) record(std::move(*found), seed, i);
    }
  }

  void show(GraphSet& graphs, std::uint64_t seed, const Query& query) {
    const auto began = Clock::now();
    const Answer a = answer(graphs, kBaseRoute, query.text());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::lock_guard lock(print_);
    fmt::print("--- seed {} [{}] {} rows {:.1f} ms\n{}\n", seed, query.family, a.got.rows.size(), ms, query.text());
    if (a.got.error) fmt::print("=> error {}: {}\n", a.got.error->first, a.got.error->second);
  }

  // Minimises a mismatch and writes it, once for each minimised statement.
  void record(Mismatch m, std::uint64_t seed, std::size_t statement) {
    if (reported_.load() >= o_.max_reports) return;
    Mismatch small = minimise(std::move(m), Clock::now() + std::chrono::seconds(60));
    const std::string key =
        fmt::format("{}|{}|{}", static_cast<int>(small.oracle), small.route.name(), small.query.text());
    const std::string text = mismatch_report(small, seed, statement);
    std::lock_guard lock(print_);
    if (!seen_.insert(key).second) return;
    const std::size_t n = reported_.fetch_add(1) + 1;
    if (!o_.out.empty()) {
      const fs::path file = fs::path(o_.out) / fmt::format("mismatch-{:03}-seed-{}.case", n, seed);
      std::ofstream(file) << text;
      fmt::print("verify: mismatch written to {}\n", file.string());
    }
    fmt::print("\n{}\n", text);
  }

  const Options& o_;
  const Clock::time_point start_;
  std::atomic<std::uint64_t> next_seed_{0};
  std::atomic<std::uint64_t> graphs_{0}, graph_failures_{0};
  std::array<OracleStats, static_cast<std::size_t>(Oracle::Count)> stats_;
  std::mutex print_;
  std::set<std::string> seen_;
  std::atomic<std::size_t> reported_{0};
};

// Answers one statement on one graph by every route, printing each answer
// that differs from the base route's: for looking into a mismatch.
int answer_by_every_route(const Options& o) {
  GraphSpec none;
  auto graphs = GraphSet::make(none, o.graph_statements);
  if (!graphs.ok()) {
    fmt::print("the graph did not build: {}\n", graphs.error().to_string());
    return 2;
  }
  Random random(o.seed);
  const Answer base = answer(*graphs, kBaseRoute, o.statement);
  fmt::print("{}:\n{}\n", kBaseRoute.name(), base.text());
  int differ = 0;
  for (const Route& route : routes_for(*graphs, o.statement, random)) {
    const Answer other = answer(*graphs, route, o.statement);
    if (same_answer(base, other, o.statement)) continue;
    ++differ;
    fmt::print("{}:\n{}\n", route.name(), other.text());
  }
  fmt::print("{} routes answered apart\n", differ);
  return differ == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tessel::verify

int main(int argc, char** argv) {
  using namespace tessel::verify;
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  set_answer_time_limit(std::chrono::milliseconds(static_cast<std::int64_t>(o.answer_seconds * 1000)));
  // A pool of at least four workers, on a two-core machine too: some routes
  // split only from three workers up. Set before the pool is first built; a
  // count the caller set is kept.
  if (std::getenv(std::string(tessel::kQueryThreadsVariable).c_str()) == nullptr)
    ::setenv(std::string(tessel::kQueryThreadsVariable).c_str(),
             std::to_string(std::max<std::size_t>(4, tessel::usable_processor_count())).c_str(), 0);
  // The statements' warnings are compared, not printed.
  (void)tessel::cypher::set_query_warning_policy("silent");
  // The graphs are small: every other parallel region is shared with the
  // pool's workers however little work it holds, so that both ways a region
  // runs (on the caller alone, and shared) answer the parallel routes.
  tessel::parallel_detail::set_region_sharing(tessel::parallel_detail::RegionSharing::Alternate);
  if (!o.out.empty()) std::filesystem::create_directories(o.out);
  fmt::print("verify: seeds from {}{}, {} statements a graph, {} jobs{}\n", o.seed,
             o.seeds != 0 ? fmt::format(", {} of them", o.seeds) : fmt::format(", for {:.0f} s", o.seconds),
             o.statements, o.jobs, o.out.empty() ? "" : ", mismatches to " + o.out);
  // Every batch of rows a WHERE or a projection evaluates on columns is
  // evaluated again row by row.
  tessel::cypher::exec::set_batch_checks(true);
  if (!o.statement.empty()) return answer_by_every_route(o);
  Run run(o);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < o.jobs; ++i) workers.emplace_back([&run] { run.worker(); });
  for (std::thread& t : workers) t.join();
  return run.report();
}
