// The verification run's oracles. Route comparison: one statement answered
// by the general route (every pass off), by the optimizer with each pass
// that shapes its plan disabled alone, serial and parallel, streamed and
// collected, in memory, mapped and disk storage, after a save and reload,
// with every key indexed, under PROFILE and on a copy-on-write fork (the
// graph's last statements written beside a live snapshot of the ones before
// them), must give one answer. Query partitioning: the
// rows of a statement are the rows of it with a predicate p, with NOT p and
// with p IS NULL joined to its WHERE, and its count the sum of theirs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../cases/case_graph.h"
#include "../cases/route_compare.h"
#include "random_graph.h"
#include "random_query.h"

namespace tessel::verify {

// One way to answer a statement.
struct Route {
  graph_file::StorageMode storage = graph_file::StorageMode::Memory;
  bool reload = false;
  bool optimizer = true;
  bool parallel = false;
  bool streaming = true;
  std::string disabled_pass;  // one pass off, the others on
  bool indexed = false;       // in memory, with an index on every key of every type
  bool profiled = false;      // run under PROFILE, which times each clause
  bool forked = false;        // in memory, the later statements written beside a snapshot of the earlier ones
  // Disk, the relationships bulk-loaded into the pending block and read
  // before a save (`reload`: after it, reopened).
  bool bulk = false;

  std::string name() const;
  bool operator==(const Route&) const = default;
};

// The route every other is compared with: memory, optimizer on, serial,
// streamed.
inline const Route kBaseRoute{};

// The graph made in every storage a route reads, each made when a route
// first reads it.
// f = id % 4 written on every S whose id % 7 = 3 by the engine's fluent
// update or a mutation batch of update rows, as the spec draws
// (writes_reopened_updates); nothing for the other specs.
Result<void> write_reopened_updates(cases::LiveGraph& live, const GraphSpec& spec);

class GraphSet {
 public:
  // Makes the graph in memory; fails with the statement that did not run.
  static Result<GraphSet> make(const GraphSpec& graph);
  // The graph those statements make (after the spec's own).
  static Result<GraphSet> make(const GraphSpec& graph, const std::vector<std::string>& more);
  // The graph in that storage, or why it could not be made.
  Result<cases::LiveGraph*> live(graph_file::StorageMode storage, bool reload);
  // The graph in memory with an index on every key its types hold.
  Result<cases::LiveGraph*> indexed();
  // The graph in memory with its last statements written through a fork of
  // the graph the ones before them made, a snapshot of which stays alive.
  Result<cases::LiveGraph*> forked();
  // The disk graph with its relationships bulk-loaded, read before a save
  // or (`saved`) saved and reopened.
  Result<cases::LiveGraph*> bulk(bool saved);

 private:
  std::vector<std::string> statements_;
  std::vector<std::string> text_statements_;
  std::vector<std::string> lookup_statements_;
  std::vector<std::string> reopened_statements_;
  std::vector<std::string> index_statements_;
  std::optional<std::string> ontology_;
  GraphSpec spec_;
  std::vector<std::string> more_;
  // memory, mapped, memory reloaded, mapped reloaded, disk (reopened),
  // memory indexed, memory forked, disk bulk-loaded before and after the save
  std::array<std::optional<cases::LiveGraph>, 9> graphs_;
  SharedDirGraph fork_snapshot_;  // the snapshot the forked graph is written beside
};

// What a route answered (its rows also as values, for their order keys),
// and its text for a report.
struct Answer : cases::Outcome {
  std::string text() const;
};

// Each answer may take this long; one that runs out leaves its statement
// uncompared.
void set_answer_time_limit(std::chrono::milliseconds limit);

Answer answer(GraphSet& graphs, const Route& route, const std::string& statement);

// Whether two routes' answers to the statement agree, by the case runner's
// rules of route comparison (route_compare.h), with the row order the
// statement's text pins.
bool same_answer(const Answer& a, const Answer& b, const std::string& statement);

// The index statements the indexed route adds to a graph: a range index
// on each key of one kind that orders (numbers, dates, datetimes), a
// property index on every other key.
std::vector<std::string> index_statements(const GraphSpec& graph);

// The routes one statement is compared on: the fixed ones, each pass whose
// absence changes the plan, and one drawn combination.
std::vector<Route> routes_for(GraphSet& graphs, const std::string& statement, Random& random);

// How many compared statements had each operator the planner makes in
// their plan, and how many had their plan shaped by each pass (its absence
// changed the plan): what the comparisons reached.
std::vector<std::pair<std::string, std::uint64_t>> planned_operator_counts();
std::vector<std::pair<std::string, std::uint64_t>> shaping_pass_counts();

// Batched expressions: every WHERE condition and projected item evaluated a
// batch of rows at a time on columns is evaluated again row by row (each
// batch counts as one statement).
enum class Oracle : unsigned {
  Routes,
  Partition,
  PartitionCount,
  PathSearches,
  ReferencePaths,
  BatchedExpressions,
  ParameterisedWrites,
  Count
};
inline constexpr std::array<const char*, 7> kOracleNames = {
    "route comparison",          "query partitioning (rows)", "query partitioning (counts)", "hop searches",
    "path searches (reference)", "batched expressions",       "parameterised writes"};

struct OracleStats {
  std::atomic<std::uint64_t> statements{0};  // compared
  std::atomic<std::uint64_t> runs{0};        // answers taken
  std::atomic<std::uint64_t> errored{0};     // whose base answer was an error
  std::atomic<std::uint64_t> timed_out{0};   // left uncompared: a route ran out of time
  std::atomic<std::uint64_t> mismatches{0};
};

// A mismatch found by an oracle: enough to run it again and to report it.
struct Mismatch {
  Oracle oracle = Oracle::Routes;
  GraphSpec graph;
  Query query;
  std::string predicate;                                     // partitioning
  Route route;                                               // route comparison: the route that disagreed
  std::vector<std::pair<std::string, std::string>> answers;  // (what, answer text)
};

// Runs the oracle again on (graph, query): the mismatch it still shows, if
// any. A graph that no longer builds shows none.
std::optional<Mismatch> recheck(const Mismatch& m);

// The route comparison of one statement on built graphs, and the
// partitioning of it when it partitions.
std::optional<Mismatch> compare_routes(GraphSet& graphs, const GraphSpec& spec, const Query& query, Random& random,
                                       OracleStats& stats);
std::optional<Mismatch> partition(GraphSet& graphs, const GraphSpec& spec, const Query& query,
                                  const std::string& predicate, Oracle oracle, OracleStats& stats);

// Hop distances from random nodes and for random pairs, in memory storage,
// against one search per node over the storage's own walk, in every
// direction, and label propagation over every node against the run scoped
// to every node: what differs, or none.
std::optional<std::string> compare_hop_searches(GraphSet& graphs, Random& random, OracleStats& stats);

}  // namespace tessel::verify
