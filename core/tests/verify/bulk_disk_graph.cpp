#include "bulk_disk_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/io/file/disk_edge_fold.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage.h"
#include "oracles.h"

namespace tessel::verify {
namespace {

using graph_file::StorageMode;

std::atomic<std::uint64_t> g_graphs{0};
std::atomic<std::uint64_t> g_pending{0};
std::array<std::atomic<std::uint64_t>, 2> g_answers{};

// The number of parts the relationships are loaded in, as a caller loads a
// large table a slice at a time.
constexpr std::size_t kParts = 3;

Result<void> run(cases::LiveGraph& live, const std::string& statement) {
  cases::Outcome outcome = cases::execute_statement(live, statement, {});
  if (outcome.got.error)
    return GraphError::argument(fmt::format("the graph's statement failed in bulk-loaded disk storage: {}\n{}",
                                            outcome.got.error->second, statement));
  return {};
}

// The relationship's properties as values, its literals evaluated by the
// engine; a null leaves the property unset, as CREATE leaves it.
Result<std::vector<std::pair<std::string, Value>>> property_values(cases::LiveGraph& live, const RelSpec& rel) {
  std::vector<std::pair<std::string, Value>> out;
  if (rel.props.empty()) return out;
  std::string text = "RETURN ";
  for (std::size_t i = 0; i < rel.props.size(); ++i)
    text += fmt::format("{}{} AS v{}", i ? ", " : "", rel.props[i].literal, i);
  cases::Outcome outcome = cases::execute_statement(live, text, {});
  if (outcome.got.error || outcome.values.size() != 1 || outcome.values[0].size() != rel.props.size())
    return GraphError::argument("a relationship's property literals did not evaluate: " + text);
  for (std::size_t i = 0; i < rel.props.size(); ++i) {
    if (outcome.values[0][i].is_null()) continue;
    // A key written twice keeps its last value, as in a CREATE's map.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == rel.props[i].key; });
    if (same != out.end()) {
      same->second = std::move(outcome.values[0][i]);
    } else {
      out.emplace_back(rel.props[i].key, std::move(outcome.values[0][i]));
    }
  }
  return out;
}

// One part of the relationships, each run of one type a connection batch
// (a batch is of one type), so that the relationships keep the spec's order.
Result<void> load_part(cases::LiveGraph& live, const GraphSpec& spec, std::size_t begin, std::size_t end) {
  std::vector<std::vector<std::pair<std::string, Value>>> props;
  for (std::size_t i = begin; i < end; ++i) props.push_back(TESSEL_TRY(property_values(live, spec.rels[i])));
  DirGraph& g = dir_graph_make_mut(live.graph);
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  for (std::size_t i = begin; i < end;) {
    std::size_t run_end = i;
    while (run_end < end && spec.rels[run_end].type == spec.rels[i].type) ++run_end;
    const std::string& type = spec.rels[i].type;
    mutation::ConnectionBatch batch = mutation::new_connection_batch(run_end - i);
    // Appended as a later part of one load is: no merging into earlier
    // parallel relationships.
    mutation::configure_connection_batch(batch, mutation::ConflictHandling::Update, true);
    for (std::size_t r = i; r < run_end; ++r)
      TESSEL_TRY(mutation::push_connection_row(batch, g, type, spec.rels[r].from, spec.rels[r].to,
                                               std::move(props[r - begin])));
    TESSEL_TRY(mutation::finish_connection_batch(std::move(batch), g, type));
    i = run_end;
  }
  return {};
}

std::uint64_t pending_records(const DirGraph& g) {
  const storage::DiskStorage* disk = g.backend.disk();
  if (disk == nullptr) return 0;
  return disk->edits ? disk->edits.get()->pending_count : 0;
}

}  // namespace

Result<cases::LiveGraph> make_bulk_disk_graph(const GraphSpec& spec, const std::vector<std::string>& more, bool saved) {
  cases::LiveGraph live = TESSEL_TRY(cases::empty_graph(StorageMode::Disk));
  GraphSpec nodes_only = spec;
  nodes_only.rels.clear();
  std::vector<std::string> statements = create_statements(nodes_only);
  const bool first_creates_nodes = !spec.nodes.empty();
  if (first_creates_nodes) TESSEL_TRY(run(live, statements.front()));
  if (storage::backend_node_count(live.graph->backend) != spec.nodes.size())
    return GraphError::argument("the bulk-loaded disk graph's nodes are not the spec's");
  // A graph that is saved folds after every part, as a load of DataFrames
  // does: each fold after the first merges onto the arrays of the one
  // before, and the save takes the last fold's arrays over when nothing
  // was written since.
  const std::size_t parts = std::min(kParts, spec.rels.size());
  for (std::size_t p = 0; p < parts; ++p) {
    TESSEL_TRY(load_part(live, spec, spec.rels.size() * p / parts, spec.rels.size() * (p + 1) / parts));
    if (saved) TESSEL_TRY(graph_file::compact_pending_edges(*live.disk, dir_graph_make_mut(live.graph)));
  }
  const std::uint64_t pending = pending_records(*live.graph);
  if (!saved && pending != spec.rels.size())
    return GraphError::argument(
        fmt::format("the bulk load left {} of its {} relationships in the pending block", pending, spec.rels.size()));
  for (std::size_t i = first_creates_nodes ? 1 : 0; i < statements.size(); ++i) TESSEL_TRY(run(live, statements[i]));
  for (const std::string& s : more) TESSEL_TRY(run(live, s));
  for (const std::string& s : reopened_statements(spec)) TESSEL_TRY(run(live, s));
  TESSEL_TRY(write_reopened_updates(live, spec));
  cases::Setup setup;
  setup.ontology_json = spec.ontology;
  TESSEL_TRY(cases::apply_setup_ontology(dir_graph_make_mut(live.graph), setup));
  g_graphs.fetch_add(1, std::memory_order_relaxed);
  if (saved) {
    TESSEL_TRY(cases::save_and_reload(live, StorageMode::Disk));
  } else {
    g_pending.fetch_add(pending_records(*live.graph), std::memory_order_relaxed);
  }
  return live;
}

BulkDiskCounts bulk_disk_counts() {
  return {g_graphs.load(std::memory_order_relaxed), g_pending.load(std::memory_order_relaxed),
          g_answers[0].load(std::memory_order_relaxed), g_answers[1].load(std::memory_order_relaxed)};
}

void count_bulk_disk_answer(bool saved) { g_answers[saved ? 1 : 0].fetch_add(1, std::memory_order_relaxed); }

}  // namespace tessel::verify
