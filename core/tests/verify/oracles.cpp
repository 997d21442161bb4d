/*
 * Answers a random statement in several ways that must agree and reports the first disagreement. A
 * GraphSet builds one graph per storage or load variant when it is first asked for and keeps it,
 * so the statements run on it share that copy. compare_routes takes the base answer, gets the
 * other routes from routes_for and runs each through answer, while partition checks a statement
 * against its three predicate parts on the base route. compare_hop_searches calls the graph
 * algorithms directly and sets faster searches against plainer ones. A timeout or an excused error
 * ends or skips a comparison without a mismatch. The time limit and the plan tallies are
 * process-wide atomics; other counts go to the caller's OracleStats.
 */
#include "oracles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "bulk_disk_graph.h"
#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/path_filters.h"
#include "graph/algorithms/structure.h"
#include "graph/fluent/property_updates.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/mutation/mutation_batch.h"

namespace tessel::verify {
namespace {

using graph_file::StorageMode;

// Maps a storage and reload flag to an index in GraphSet::graphs_, in the order given beside that
// array. Mapped with a reload gives 3, for example. Indexes 5 to 8 belong to indexed(), forked()
// and bulk(), so a storage added here must not reuse them.
std::size_t slot_of(StorageMode storage, bool reload) {
  switch (storage) {
    case StorageMode::Memory: return reload ? 2 : 0;
    case StorageMode::Mapped: return reload ? 3 : 1;
    // Disk has one slot whatever `reload` says, since live() passes a true reload for it in either
    // case.
    case StorageMode::Disk: return 4;
  }
  // Reached only by a value outside the three enumerators; it satisfies the return type.
  return 0;
}

// Milliseconds allowed to one answer. options_of reads it afresh for each set of options, so a new
// limit applies to answers begun after it is stored.
std::atomic<std::int64_t> g_answer_limit_ms{10000};

// The operators only the planner makes, as plans name them.
constexpr std::array<std::string_view, 21> kPlannedOperators = {"FusedOptionalMatchAggregate",
                                                                "FusedVectorScoreTopK",
                                                                "FusedTextBm25TopK",
                                                                "FusedMatchReturnAggregate",
                                                                "FusedMatchWithAggregate",
                                                                "FusedOrderByTopK",
                                                                "FusedCountAll",
                                                                "FusedCountAllEdges",
                                                                "FusedCountByType",
                                                                "FusedCountEdgesByType",
                                                                "FusedCountTypedNode",
                                                                "FusedCountLabelUnion",
                                                                "FusedCountTypedEdge",
                                                                "FusedCountAnchoredEdges",
                                                                "FusedChainPathCount",
                                                                "FusedChainDistinctCount",
                                                                "FusedChainGroupedPathCount",
                                                                "FusedNodeScanAggregate",
                                                                "FusedNodeScanTopK",
                                                                "SpatialJoin",
                                                                "FusedValidAtJoin"};

// Entry i counts plans holding kPlannedOperators[i], so the two arrays must keep one order. The
// increments are relaxed because each counter stands alone and orders no other memory.
std::array<std::atomic<std::uint64_t>, kPlannedOperators.size()> g_planned{};
// Entry i belongs to the i-th name of cypher::optimizer_pass_names(). routes_for and
// shaping_pass_counts both index by that position, so the list must not be longer than
// kOptimizerPassCount.
std::array<std::atomic<std::uint64_t>, cypher::kOptimizerPassCount> g_shaping{};

// Adds at most one per operator for a plan, however often the operator occurs in it, so the totals
// count statements and not occurrences.
void tally_plan(const std::string& plan) {
  for (std::size_t i = 0; i < kPlannedOperators.size(); ++i) {
    // A name followed by a letter is a longer name (FusedCountAll, FusedCountAllEdges).
    const std::string_view name = kPlannedOperators[i];
    // A rejected hit goes on from the next character instead of giving up. In a plan with
    // FusedCountAllEdges first and a plain FusedCountAll later, the first hit for FusedCountAll is
    // followed by E and passed over, and the second is counted.
    for (std::size_t at = plan.find(name); at != std::string::npos; at = plan.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      // A name that ends the plan has no following character and counts. The cast is needed
      // because std::isalpha is undefined for a negative char, which a non-ASCII byte in the plan
      // can be.
      if (end < plan.size() && std::isalpha(static_cast<unsigned char>(plan[end]))) continue;
      g_planned[i].fetch_add(1, std::memory_order_relaxed);
      // Stops after the first true hit, which keeps the count at one per plan.
      break;
    }
  }
}

// An answer that ran out of time, or into the safety ceiling on collected
// items: a route without the optimizer may collect far more rows than one
// with it before a LIMIT, and so stop where the other finishes.
bool timed_out(const Answer& a) {
  // Either sign is enough: the error's kind for the deadline, or its message for the ceiling. The
  // second depends on the engine's wording, so a change to that text would turn such stops into
  // ordinary errors here.
  return a.got.error && (a.got.error->first == "CypherTimeout" ||
                         a.got.error->second.find("exceeding the safety ceiling") != std::string::npos);
}

// Translates a route's switches into engine options. Storage, reload, indexes, fork and PROFILE
// are not options: answer() handles them by choosing the graph and the statement text.
cypher::exec::QueryOptions options_of(const Route& route) {
  cypher::exec::QueryOptions options;
  // The deadline is an absolute time that starts running here, so options must be made for each
  // execution and not kept for several.
  options.deadline =
      cypher::exec::Clock::now() + std::chrono::milliseconds(g_answer_limit_ms.load(std::memory_order_relaxed));
  options.disable_optimizer = !route.optimizer;
  options.parallel = route.parallel;
  options.streaming = route.streaming;
  // An empty name means no single pass is off, and must not be put in the set as if it were a
  // pass.
  if (!route.disabled_pass.empty()) options.disabled_passes = std::set<std::string>{route.disabled_pass};
  return options;
}

}  // namespace

// Builds the label used in mismatch reports by adding only what differs from the defaults, so
// kBaseRoute is just its storage's name. A memory route with reload set and the optimizer off
// reads as that name followed by " reloaded, optimizer off".
std::string Route::name() const {
  std::string out(graph_file::storage_mode_name(storage));
  // A disk graph is read reopened in any case, so the word would tell nothing there; the bulk
  // wording below says for itself whether a save came first.
  if (reload && storage != StorageMode::Disk) out += " reloaded";
  if (bulk) out += reload ? ", relationships bulk-loaded, saved and reopened" : ", relationships bulk-loaded, unsaved";
  if (!optimizer) out += ", optimizer off";
  if (!disabled_pass.empty()) out += ", without " + disabled_pass;
  if (parallel) out += ", parallel";
  if (!streaming) out += ", not streaming";
  if (indexed) out += ", indexed";
  if (profiled) out += ", under PROFILE";
  if (forked) out += ", forked beside a snapshot";
  return out;
}

// Writes the updates through the C++ interfaces instead of a statement. Matching nodes are
// gathered first and written after the walk, so no write happens while the type index is being
// read. Specs that do not ask for these updates return success with the graph untouched.
Result<void> write_reopened_updates(cases::LiveGraph& live, const GraphSpec& spec) {
  if (!writes_reopened_updates(spec)) return {};
  DirGraph& g = dir_graph_make_mut(live.graph);
  std::vector<fluent::PropertyUpdate> updates;
  if (const std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type("S")) {
    for (const storage::NodeIndex n : *nodes) {
      const std::optional<Value> id = storage::backend_node_id(g.backend, n);
      std::optional<std::int64_t> i;
      // An id can be held as a plain integer or as a UniqueId; both are brought to one integer
      // here. A node with any other kind of id, or none, leaves `i` empty and is passed over.
      if (const std::int64_t* held = id ? id->as_int() : nullptr) i = *held;
      if (const UniqueId* held = id ? std::get_if<UniqueId>(&id->data()) : nullptr) i = held->value;
      // Id 10 has remainder 3 by 7 and gets 10 % 4 = 2; id 17 also qualifies and gets 1; id 11 has
      // remainder 4 and is left alone. The remainder of a negative id is zero or negative in C++,
      // so negative ids do not match.
      if (i && *i % 7 == 3) updates.push_back({n, Value(*i % 4)});
    }
  }
  // A spec that asks for these updates but has no matching node is an error, since a graph without
  // them would pass while exercising nothing.
  if (updates.empty()) return GraphError::argument("no node of the long type has an id whose remainder by 7 is 3");
  // The spec picks one of two write paths for the same values: a single call with the whole list
  // here, or a batch of update rows below.
  if (spec.long_type.float_writer == FloatWriter::Update) {
    TESSEL_TRY(fluent::apply_property_updates(g, "f", std::move(updates)));
    return {};
  }
  mutation::MutationBatch batch = mutation::new_mutation_batch(updates.size());
  // The values are moved out of `updates`, which must not be read after this loop.
  for (fluent::PropertyUpdate& u : updates)
    TESSEL_TRY(mutation::batch_push_row(
        batch,
        mutation::UpdateRow{{{"f", std::move(u.value)}}, std::nullopt, u.node, mutation::ConflictHandling::Update}, g));
  TESSEL_TRY(mutation::finish_mutation_batch(std::move(batch), g));
  return {};
}

namespace {

// `snapshot`: when given, the graph as the statements before the last
// third of them left it, kept there while the rest are written (through a
// copy-on-write fork of it). `reopened` follow the others, then the
// spec's reopened updates; a disk graph publishes and reopens its
// generation before them, and is not reloaded after them.
Result<cases::LiveGraph> make_graph(const std::vector<std::string>& statements, StorageMode storage, bool reload,
                                    const std::vector<std::string>& text_statements,
                                    const std::vector<std::string>& lookup_statements,
                                    const std::vector<std::string>& reopened, const GraphSpec& spec,
                                    const std::optional<std::string>& ontology, SharedDirGraph* snapshot = nullptr) {
  cases::LiveGraph live = TESSEL_TRY(cases::empty_graph(storage));
  std::vector<std::string> all = statements;
  // The disk storage keeps no text index. Its lookups by id come last, so
  // that the save writes the id indexes they built.
  if (storage != StorageMode::Disk) {
    // Memory and mapped graphs take the reopened statements as ordinary ones, in place. A disk
    // graph runs them further down, after its save and reload, so both kinds end with the same
    // statements applied.
    all.insert(all.end(), reopened.begin(), reopened.end());
    all.insert(all.end(), text_statements.begin(), text_statements.end());
  } else {
    all.insert(all.end(), lookup_statements.begin(), lookup_statements.end());
  }
  // The index of the first statement written after the snapshot. Ten statements give 10 - 3 = 7,
  // so the last three are written beside it; two statements give 2 - 1 = 1, the max keeping at
  // least one write after the fork.
  const std::size_t fork_at = all.size() - std::max<std::size_t>(1, all.size() / 3);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& s = all[i];
    // Must be taken before statement fork_at runs. Holding this second handle is what makes the
    // later writes go through a copy-on-write fork instead of changing the graph in place.
    if (snapshot != nullptr && i == fork_at) *snapshot = live.graph;
    cases::Outcome outcome = cases::execute_statement(live, s, {});
    if (outcome.got.error)
      return GraphError::argument(fmt::format("the graph's statement failed in {} storage: {}\n{}",
                                              graph_file::storage_mode_name(storage), outcome.got.error->second, s));
  }
  // True only for a disk graph that has something to write over a saved generation, whether
  // statements, direct updates or both. It also decides below that the final reload is left out.
  const bool reopened_writes = storage == StorageMode::Disk && (!reopened.empty() || writes_reopened_updates(spec));
  if (reopened_writes) {
    // Publishes the generation first, so that the writes that follow land on a reopened graph and
    // not on one still being built.
    TESSEL_TRY(cases::save_and_reload(live, storage));
    for (const std::string& s : reopened) {
      cases::Outcome outcome = cases::execute_statement(live, s, {});
      if (outcome.got.error)
        return GraphError::argument(
            fmt::format("the graph's statement failed in disk storage: {}\n{}", outcome.got.error->second, s));
    }
  }
  // Runs for every storage and does nothing unless the spec asks for it. On a disk graph it
  // follows the reload above, because writes_reopened_updates is part of that condition.
  if (auto written = write_reopened_updates(live, spec); !written.ok())
    return GraphError::argument(fmt::format("the graph's reopened update failed in {} storage: {}",
                                            graph_file::storage_mode_name(storage), written.error().to_string()));
  // The ontology goes on after all the writes, and before the final save where there is one.
  cases::Setup setup;
  setup.ontology_json = ontology;
  TESSEL_TRY(cases::apply_setup_ontology(dir_graph_make_mut(live.graph), setup));
  // A disk graph is read as the writes over its reopened generation left
  // it: the columns in its files under the layers those writes added.
  if (reload && !reopened_writes) TESSEL_TRY(cases::save_and_reload(live, storage));
  return live;
}

}  // namespace

Result<GraphSet> GraphSet::make(const GraphSpec& graph) { return make(graph, {}); }

Result<GraphSet> GraphSet::make(const GraphSpec& graph, const std::vector<std::string>& more) {
  // Collects every statement list now but builds only the memory graph; the other graphs are made
  // from these stored lists on first use.
  GraphSet set;
  set.statements_ = create_statements(graph);
  // The extra statements follow the spec's own, so they can rely on what those created.
  set.statements_.insert(set.statements_.end(), more.begin(), more.end());
  set.text_statements_ = text_index_statements(graph);
  set.lookup_statements_ = id_lookup_statements(graph);
  set.reopened_statements_ = reopened_statements(graph);
  set.index_statements_ = index_statements(graph);
  set.ontology_ = graph.ontology;
  // The spec and the extra statements are kept because later builds need them: make_graph for the
  // reopened updates, and bulk() to make its graph without statements_.
  set.spec_ = graph;
  set.more_ = more;
  // Builds the base graph at once, so a failing statement surfaces here. routes_for relies on
  // this: it dereferences the memory graph without checking the result.
  TESSEL_TRY(set.live(StorageMode::Memory, false));
  return set;
}

// Returns the stored graph, building it on the first call. A failed build returns its error and
// leaves the slot empty, so a later call tries again. The pointer leads into this set's own array
// and is good only while the set stays where it is.
Result<cases::LiveGraph*> GraphSet::live(StorageMode storage, bool reload) {
  std::optional<cases::LiveGraph>& slot = graphs_[slot_of(storage, reload)];
  if (!slot)
    slot = TESSEL_TRY(make_graph(statements_, storage, reload || storage == StorageMode::Disk, text_statements_,
                                 lookup_statements_, reopened_statements_, spec_, ontology_));
  return &*slot;
}

// A memory graph whose snapshot is stored in fork_snapshot_. The member keeps the older state
// alive for as long as the set, so reads of the fork happen with the snapshot still held.
Result<cases::LiveGraph*> GraphSet::forked() {
  std::optional<cases::LiveGraph>& slot = graphs_[6];
  if (!slot)
    slot = TESSEL_TRY(make_graph(statements_, StorageMode::Memory, false, text_statements_, {}, reopened_statements_,
                                 spec_, ontology_, &fork_snapshot_));
  return &*slot;
}

// The two bulk-loaded graphs are separate builds in separate slots, so reading the unsaved one is
// not affected by saving the other.
Result<cases::LiveGraph*> GraphSet::bulk(bool saved) {
  std::optional<cases::LiveGraph>& slot = graphs_[saved ? 8 : 7];
  if (!slot) slot = TESSEL_TRY(make_bulk_disk_graph(spec_, more_, saved));
  return &*slot;
}

// The index statements go after the spec's own and before the reopened and text ones that
// make_graph appends. The indexes therefore exist while those later writes run and have to follow
// them.
Result<cases::LiveGraph*> GraphSet::indexed() {
  std::optional<cases::LiveGraph>& slot = graphs_[5];
  if (!slot) {
    std::vector<std::string> all = statements_;
    all.insert(all.end(), index_statements_.begin(), index_statements_.end());
    slot = TESSEL_TRY(
        make_graph(all, StorageMode::Memory, false, text_statements_, {}, reopened_statements_, spec_, ontology_));
  }
  return &*slot;
}

std::vector<std::string> index_statements(const GraphSpec& graph) {
  std::vector<std::string> out;
  for (const auto& [type, keys] : graph.keys) {
    // With a count of zero the graph has no S nodes, so no index is made for that type.
    if (type == "S" && graph.long_type.count == 0) continue;
    for (const KeyKind& key : keys) {
      // Only these four kinds get the RANGE form. An integer key k of type T gives CREATE RANGE
      // INDEX FOR (n:T) ON (n.k); a key of another kind gives the same without RANGE.
      const bool ordered =
          key.kind == Kind::Int || key.kind == Kind::Float || key.kind == Kind::Date || key.kind == Kind::DateTime;
      out.push_back(fmt::format("CREATE {}INDEX FOR (n:{}) ON (n.{})", ordered ? "RANGE " : "", type, key.key));
    }
  }
  return out;
}

std::string Answer::text() const { return cases::expectation_text(got, false); }

void set_answer_time_limit(std::chrono::milliseconds limit) {
  g_answer_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

// Runs a statement on the graph the route names. The first flag set among indexed, forked and bulk
// chooses the graph, and `storage` is then not looked at, so a route should set at most one of
// them.
Answer answer(GraphSet& graphs, const Route& route, const std::string& statement) {
  Result<cases::LiveGraph*> live = route.indexed  ? graphs.indexed()
                                   : route.forked ? graphs.forked()
                                   : route.bulk   ? graphs.bulk(route.reload)
                                                  : graphs.live(route.storage, route.reload);
  if (!live.ok()) {
    // A graph that could not be built becomes an error answer of its own kind. That kind is not
    // the one failed_on_a_value looks for, so skipped_a_failing_row does not excuse it.
    Answer failed;
    failed.got.error.emplace("<graph>", live.error().to_string());
    return failed;
  }
  // Callers go on comparing with the unprefixed statement; PROFILE is added only to the text that
  // is executed.
  const std::string text = route.profiled ? "PROFILE " + statement : statement;
  if (route.bulk) count_bulk_disk_answer(route.reload);
  return Answer{cases::execute_statement(**live, text, options_of(route))};
}

// The row order comes from the statement, so a different order of rows matters only as far as the
// text fixes one.
bool same_answer(const Answer& a, const Answer& b, const std::string& statement) {
  return !cases::route_difference(a, b, cases::row_order_of(statement));
}

bool failed_on_a_value(const Answer& a) { return a.got.error && a.got.error->first == "CypherExecution"; }

// Whether the route reads every row the base route reads, and perhaps more:
// without the optimizer or one of its passes, nothing is cut short. The base
// route reads every row the indexed route reads.
bool reads_more_rows_than_base(const Route& route) { return !route.optimizer || !route.disabled_pass.empty(); }

// A route that reaches fewer rows (an index seek ahead of a filter, a match
// that stops at the first row a distinct result needs) may never meet the row
// on which a predicate fails, and answer where the route reading every row
// fails. The other way round is a fault.
bool skipped_a_failing_row(const Answer& base, const Answer& other, const Route& route) {
  // The base answered and the other route failed on a value. This is excused only if the other
  // route may read rows the base does not, as with the optimizer off; a parallel route failing
  // alone stays a mismatch.
  if (failed_on_a_value(other) && !base.got.error) return reads_more_rows_than_base(route);
  // The opposite case: the base failed on a value and the other route answered. Only the indexed
  // route may do so, because a seek can pass over the failing row.
  if (failed_on_a_value(base) && !other.got.error) return route.indexed;
  return false;
}

// Lists the routes to compare with the base: fixed ones, one per pass that alters this statement's
// plan, and one random mix. Fields not named in a Route keep the base's values, so a mismatch on a
// fixed route points at the few switches written there.
std::vector<Route> routes_for(GraphSet& graphs, const std::string& statement, Random& random) {
  std::vector<Route> routes;
  routes.push_back(Route{.optimizer = false});
  routes.push_back(Route{.parallel = true});
  routes.push_back(Route{.streaming = false});
  routes.push_back(Route{.profiled = true});
  routes.push_back(Route{.forked = true});
  routes.push_back(Route{.storage = StorageMode::Mapped});
  // BM25 and vector scores need a text index or a vector store, which the
  // disk graphs are not given.
  const bool scores_text =
      statement.find("text_bm25") != std::string::npos || statement.find("vector_score") != std::string::npos;
  if (!scores_text) {
    // `reload` is set although the disk slot ignores it, so that this route equals a drawn disk
    // route with the same switches and the duplicate check at the end finds it.
    routes.push_back(Route{.storage = StorageMode::Disk, .reload = true});
    routes.push_back(Route{.storage = StorageMode::Disk, .bulk = true});
    routes.push_back(Route{.storage = StorageMode::Disk, .reload = true, .bulk = true});
  }
  routes.push_back(Route{.reload = true});
  routes.push_back(Route{.storage = StorageMode::Mapped, .reload = true});
  routes.push_back(Route{.indexed = true});
  // A pass whose absence leaves the plan as it is cannot change the answer.
  cases::LiveGraph& base = **graphs.live(StorageMode::Memory, false);  // made with the set
  // The full plan is the yardstick for every pass below. If no plan text can be had, the pass
  // routes are left out and nothing is tallied.
  const std::optional<std::string> full = cases::plan_text(base, statement, options_of(kBaseRoute));
  if (full) {
    tally_plan(*full);
    const std::vector<std::string> passes = cypher::optimizer_pass_names();
    for (std::size_t i = 0; i < passes.size(); ++i) {
      Route route{.disabled_pass = passes[i]};
      // Skips the pass if its plan text equals the full one. A missing plan text compares unequal
      // to the full plan, so that route is kept and counted as shaped.
      if (cases::plan_text(base, statement, options_of(route)) == full) continue;
      routes.push_back(route);
      g_shaping[i].fetch_add(1, std::memory_order_relaxed);
    }
  }
  // One combination of the switches drawn at random.
  static const StorageMode storages[] = {StorageMode::Memory, StorageMode::Mapped, StorageMode::Disk};
  Route mixed;
  // Disk is last in the array, so drawing below 2 leaves it out for statements that score text or
  // vectors.
  mixed.storage = storages[random.below(scores_text ? 2 : 3)];
  // A drawn disk route always has reload set, matching the fixed disk route. The short circuit
  // also means that disk uses one random draw fewer than the other storages.
  mixed.reload = mixed.storage == StorageMode::Disk || random.chance(50);
  mixed.optimizer = random.chance(50);
  mixed.parallel = random.chance(50);
  mixed.streaming = random.chance(50);
  // The mix may come out as the base itself, which would compare an answer with its own kind, or
  // as a route already listed; either is dropped.
  if (!(mixed == kBaseRoute) && std::find(routes.begin(), routes.end(), mixed) == routes.end()) routes.push_back(mixed);
  return routes;
}

std::vector<std::pair<std::string, std::uint64_t>> planned_operator_counts() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // Operators never met are listed too, with a zero, so gaps in what the statements reached can be
  // seen.
  for (std::size_t i = 0; i < kPlannedOperators.size(); ++i)
    out.emplace_back(kPlannedOperators[i], g_planned[i].load(std::memory_order_relaxed));
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> shaping_pass_counts() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  const std::vector<std::string> passes = cypher::optimizer_pass_names();
  for (std::size_t i = 0; i < passes.size(); ++i)
    out.emplace_back(passes[i], g_shaping[i].load(std::memory_order_relaxed));
  return out;
}

// Takes the base answer once and holds every other route against it, stopping at the first
// mismatch.
std::optional<Mismatch> compare_routes(GraphSet& graphs, const GraphSpec& spec, const Query& query, Random& random,
                                       OracleStats& stats) {
  const std::string text = query.text();
  const Answer base = answer(graphs, kBaseRoute, text);
  stats.statements.fetch_add(1, std::memory_order_relaxed);
  // Without a complete base answer there is nothing to compare with, so no route is run.
  if (timed_out(base)) {
    stats.timed_out.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // An error in the base does not end the comparison: the other routes must then fail alike,
  // unless skipped_a_failing_row excuses them.
  if (base.got.error) stats.errored.fetch_add(1, std::memory_order_relaxed);
  for (const Route& route : routes_for(graphs, text, random)) {
    const Answer other = answer(graphs, route, text);
    stats.runs.fetch_add(1, std::memory_order_relaxed);
    // One route out of time ends the whole statement, not just that route. Mismatches that later
    // routes might have shown are not looked for.
    if (timed_out(other)) {
      stats.timed_out.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (same_answer(base, other, text)) continue;
    // Asked only once the answers are known to differ. An excused difference counts as errored and
    // the remaining routes are still run.
    if (skipped_a_failing_row(base, other, route)) {
      stats.errored.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    stats.mismatches.fetch_add(1, std::memory_order_relaxed);
    return Mismatch{
        Oracle::Routes, spec, query, "", route, {{kBaseRoute.name(), base.text()}, {route.name(), other.text()}}};
  }
  return std::nullopt;
}

// Checks that a predicate splits a statement's rows into those where it is true, false and null.
// All four statements run on the base route, so a difference comes from the predicate's logic and
// not from the storage.
std::optional<Mismatch> partition(GraphSet& graphs, const GraphSpec& spec, const Query& query,
                                  const std::string& predicate, Oracle oracle, OracleStats& stats) {
  // For the count oracle the statement is turned into its counting form first, and the parts are
  // made from that form, so each part returns a count too.
  const Query whole = oracle == Oracle::PartitionCount ? counted(query) : query;
  const Answer all = answer(graphs, kBaseRoute, whole.text());
  stats.statements.fetch_add(1, std::memory_order_relaxed);
  std::vector<Answer> parts;
  // A timeout is an error as well and sets this flag. The timed_out test therefore has to come
  // before the errored one, or timeouts would be counted as errors.
  bool errored = all.got.error.has_value();
  for (const Query& part : partition_parts(whole, predicate)) {
    parts.push_back(answer(graphs, kBaseRoute, part.text()));
    errored = errored || parts.back().got.error.has_value();
  }
  // Four answers: the whole statement and its three parts.
  stats.runs.fetch_add(4, std::memory_order_relaxed);
  // A predicate that fails on some row partitions nothing.
  if (timed_out(all) || std::any_of(parts.begin(), parts.end(), timed_out)) {
    stats.timed_out.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (errored) {
    stats.errored.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  Answer joined;
  // Columns, warnings and counters are copied from the whole answer, so these three cannot make
  // the joined answer differ from it.
  joined.got.columns = all.got.columns;
  joined.got.warnings = all.got.warnings;
  joined.got.counters = all.got.counters;
  if (oracle == Oracle::PartitionCount) {
    // Adds up the counts of the parts. Parts of 4, 5 and 1 give a single row "10", which must
    // equal the whole count. A part without exactly one row adds nothing, and std::stoll throws if
    // the row does not begin with an integer.
    std::int64_t sum = 0;
    for (const Answer& p : parts)
      if (p.got.rows.size() == 1) sum += std::stoll(p.got.rows.front());
    joined.got.rows.push_back(std::to_string(sum));
  } else {
    // The rows are put together without removing duplicates, so a row that two parts both return
    // appears twice and shows up against the whole.
    for (const Answer& p : parts) joined.got.rows.insert(joined.got.rows.end(), p.got.rows.begin(), p.got.rows.end());
  }
  // Warnings of the parts are their own (a predicate's own warnings); the
  // rows and columns must add up, in no order.
  if (!cases::route_difference(all, joined, cases::RowOrder{})) return std::nullopt;
  stats.mismatches.fetch_add(1, std::memory_order_relaxed);
  Mismatch m{oracle, spec, query, predicate, kBaseRoute, {{"the whole statement", all.text()}}};
  const char* names[] = {"with p", "with NOT p", "with p IS NULL"};
  // The labels follow the order in which partition_parts gives its parts, and there are three of
  // them, so it must not return more.
  for (std::size_t i = 0; i < parts.size(); ++i) m.answers.emplace_back(names[i], parts[i].text());
  return m;
}

// Builds fresh graphs from the mismatch's own spec and runs just the one comparison that failed.
// routes_for is not called, so no random draw is used and the plan tallies stay as they were.
std::optional<Mismatch> recheck(const Mismatch& m) {
  auto graphs = GraphSet::make(m.graph);
  if (!graphs.ok()) return std::nullopt;
  // Thrown away afterwards, so a rerun does not add to the run's totals.
  OracleStats scratch;
  // Everything but a route comparison goes to partition, where any oracle other than
  // PartitionCount means partitioning by rows.
  if (m.oracle != Oracle::Routes) return partition(*graphs, m.graph, m.query, m.predicate, m.oracle, scratch);
  const std::string text = m.query.text();
  const Answer base = answer(*graphs, kBaseRoute, text);
  const Answer other = answer(*graphs, m.route, text);
  if (timed_out(base) || timed_out(other) || same_answer(base, other, text) ||
      skipped_a_failing_row(base, other, m.route))
    return std::nullopt;
  // Keeps the graph, query and route of the old mismatch but replaces its answers with the ones
  // just seen.
  Mismatch out = m;
  out.answers = {{kBaseRoute.name(), base.text()}, {m.route.name(), other.text()}};
  return out;
}

// Runs a series of paired algorithm checks on the base memory graph and returns a description of
// the first difference. None means that no difference was seen, which is also the result for a
// graph without nodes or one that cannot be built.
std::optional<std::string> compare_hop_searches(GraphSet& graphs, Random& random, OracleStats& stats) {
  auto live = graphs.live(StorageMode::Memory, false);
  if (!live.ok()) return std::nullopt;
  const DirGraph& g = *(*live)->graph;
  const std::vector<NodeIndex> nodes = algo::scope_node_list(g, nullptr);
  if (nodes.empty()) return std::nullopt;
  constexpr algo::EdgeDirection kDirections[] = {algo::EdgeDirection::Any, algo::EdgeDirection::Outgoing,
                                                 algo::EdgeDirection::Incoming};
  auto text = [](const std::vector<algo::NodeCount>& list) {
    std::string out;
    for (const algo::NodeCount& r : list) out += fmt::format(" {}:{}", r.node, r.count);
    return out;
  };
  for (algo::EdgeDirection direction : kDirections) {
    algo::PathSearchOptions options;
    options.direction = direction;
    for (int k = 0; k < 3; ++k) {
      const NodeIndex source = random.pick(nodes);
      // Either a limit of 0, 1 or 2 hops, which tests the cut-off close to the source, or no limit
      // at all.
      const std::optional<std::uint64_t> max_hops =
          random.chance(30) ? std::optional<std::uint64_t>(random.below(3)) : std::nullopt;
      stats.statements.fetch_add(1);
      stats.runs.fetch_add(2);
      auto listed = algo::hop_distances_from(g, source, options, max_hops);
      auto walked = algo::hop_distances_walked(g, source, options, max_hops);
      if (!listed.ok() || !walked.ok()) {
        stats.errored.fetch_add(1);
        continue;
      }
      // Sizes are compared first because std::equal reads as many items of `walked` as `listed`
      // has. The items are matched by position, so the two searches must also list nodes in the
      // same order.
      const bool same = listed->size() == walked->size() &&
                        std::equal(listed->begin(), listed->end(), walked->begin(),
                                   [](const auto& a, const auto& b) { return a.node == b.node && a.count == b.count; });
      if (!same) {
        stats.mismatches.fetch_add(1);
        // A limit of -1 in the report stands for none.
        return fmt::format("hop distances from node {} (direction {}, max_hops {}):\n  from lists:{}\n  walked:{}",
                           source, static_cast<int>(direction), max_hops ? static_cast<std::int64_t>(*max_hops) : -1,
                           text(*listed), text(*walked));
      }
    }
    // Least-weight paths by a property no relationship has weigh each hop
    // 1.0: their weight is the fewest-hop count.
    for (int k = 0; k < 8; ++k) {
      const NodeIndex s = random.pick(nodes), t = random.pick(nodes);
      stats.statements.fetch_add(1);
      stats.runs.fetch_add(2);
      // The hex escape ends before the u, which is no hex digit. A name beginning with a letter
      // from a to f would be drawn into the escape.
      auto weighted = algo::weighted_shortest_path(g, s, t, "\x01unweighted", options);
      auto hops = algo::shortest_path(g, s, t, options);
      if (!weighted.ok() || !hops.ok()) {
        stats.errored.fetch_add(1);
        continue;
      }
      // No path becomes an empty optional, so two searches that both find none agree. Exact
      // comparison of the doubles is sound, as sums of 1.0 are exact for such small counts.
      const std::optional<double> a = *weighted ? std::optional<double>((*weighted)->weight) : std::nullopt;
      const std::optional<double> b = *hops ? std::optional<double>(static_cast<double>((*hops)->hops)) : std::nullopt;
      if (a != b) {
        stats.mismatches.fetch_add(1);
        return fmt::format("least weight {} and fewest hops {} from node {} to {} (direction {}) differ",
                           a ? fmt::format("{}", *a) : "none", b ? fmt::format("{}", *b) : "none", s, t,
                           static_cast<int>(direction));
      }
    }
    std::vector<algo::NodePair> pairs;
    for (int k = 0; k < 40; ++k) pairs.emplace_back(random.pick(nodes), random.pick(nodes));
    algo::BatchDistanceOptions batch;
    batch.direction = direction;
    // The expected distance of each pair from a separate walk, empty where the target is not
    // reached. A pair of one node with itself starts at 0.
    std::vector<std::optional<std::uint64_t>> wanted(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].first == pairs[i].second) wanted[i] = 0;
      if (auto walked = algo::hop_distances_walked(g, pairs[i].first, options, std::nullopt); walked.ok())
        for (const algo::NodeCount& r : *walked)
          if (r.node == pairs[i].second) wanted[i] = r.count;
    }
    // Twice over one kept cache: the first batch searches the storage (as
    // far as its searches stay cheaper than the lists), the second walks the
    // lists it makes.
    algo::BatchAdjacencyCache kept;
    for (const char* round : {"first", "second"}) {
      stats.statements.fetch_add(1);
      stats.runs.fetch_add(1 + pairs.size());
      auto distances = algo::batch_hop_distances(g, pairs, batch, &kept);
      if (!distances.ok()) {
        stats.errored.fetch_add(1);
        // A failed batch ends both rounds for this direction; the next direction is still tried.
        break;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i)
        if ((*distances)[i] != wanted[i]) {
          stats.mismatches.fetch_add(1);
          return fmt::format("hop distance of the pair ({}, {}) in a {} batch (direction {}): {}, walked: {}",
                             pairs[i].first, pairs[i].second, round, static_cast<int>(direction),
                             (*distances)[i] ? std::to_string(*(*distances)[i]) : "none",
                             wanted[i] ? std::to_string(*wanted[i]) : "none");
        }
    }
  }
  // Label propagation over every node, whose table comes from the edge
  // slots, against the same run with every node given as its scope.
  algo::NodeSet all(nodes.begin(), nodes.end());
  algo::LabelPropagationOptions whole, scoped;
  // The options hold a pointer, so `all` must outlive every run that uses it, including the
  // community graph below.
  scoped.node_set = &all;
  stats.statements.fetch_add(1);
  stats.runs.fetch_add(2);
  // The two runs are compared exactly, modularity included, with no tolerance for rounding. Both
  // ways of building the table must therefore lead to the same arithmetic.
  auto a = algo::label_propagation(g, whole);
  auto b = algo::label_propagation(g, scoped);
  if (!a.ok() || !b.ok()) {
    stats.errored.fetch_add(1);
  } else if (a->assignments != b->assignments || a->num_communities != b->num_communities ||
             a->modularity != b->modularity) {
    stats.mismatches.fetch_add(1);
    return std::string("label propagation over every node differs from the run scoped to every node");
  }
  // The level-0 graph over every node, whose lists come from the edge slots,
  // against the one scoped to every node, whose lists come from the scan.
  algo::CommunityOptions community, community_scoped;
  community_scoped.node_set = &all;
  // `level` is a copy of its own and not const, because the local moving loop below replaces it
  // with the aggregated graph.
  auto [listed, level] = algo::build_level_graph(g, community);
  {
    stats.statements.fetch_add(1);
    stats.runs.fetch_add(2);
    const auto scoped_level = algo::build_level_graph(g, community_scoped).second;
    // The arrays are compared element by element, so each vertex's neighbours must come in the
    // same order as well as with the same weights.
    if (level.offsets != scoped_level.offsets || level.targets != scoped_level.targets ||
        level.weights != scoped_level.weights || level.total_weight != scoped_level.total_weight) {
      stats.mismatches.fetch_add(1);
      return std::string("the level-0 community graph over every node differs from the one scoped to every node");
    }
  }
  // Local moving judging vertices from their kept candidates, against every
  // vertex walked afresh, on the level-0 graph and on the level the first
  // moving's communities make; unweighted, at a random resolution.
  constexpr double kResolutions[] = {1.0, 0.5, 2.0, 0.0};
  // The bound must equal the length of kResolutions.
  const double resolution = kResolutions[random.below(4)];
  for (int depth = 0; depth < 2; ++depth) {
    stats.statements.fetch_add(1);
    stats.runs.fetch_add(2);
    // The two calls differ only in the last argument: true judges from kept candidates, false
    // walks every vertex afresh.
    auto kept = algo::local_moving(level, std::nullopt, {}, resolution, true);
    auto fresh = algo::local_moving(level, std::nullopt, {}, resolution, false);
    if (!kept.ok() || !fresh.ok()) {
      stats.errored.fetch_add(1);
      break;
    }
    if (*kept != *fresh) {
      stats.mismatches.fetch_add(1);
      return fmt::format("local moving at level {} (resolution {}) from kept candidates differs from fresh walks",
                         depth, resolution);
    }
    auto [dense, count] = algo::renumber_communities(*fresh);
    // As many communities as vertices means nothing was merged, so the next level would be no
    // smaller and the loop stops. Six vertices in two communities go on as a level of two.
    if (count == level.size()) break;
    level = algo::aggregate_level_graph(level, dense, count);
  }
  return std::nullopt;
}

}  // namespace tessel::verify
