/*
 * Drives a LiveGraph through its life in a test: creation, setup, statements, and replacement by
 * its reloaded self. A caller makes the graph, applies the setup options, runs the setup
 * statements, and then applies the ontology, which labels what those statements made. Failures in
 * making, setting up or reloading come back as Result errors, while a failing statement is
 * recorded as an ordinary outcome. Outcomes and expected results are meant to pass through the
 * same text functions, so a comparison is a comparison of strings.
 */
#include "case_graph.h"

#include <fmt/format.h>

#include <algorithm>

#include "case_values.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/features/ontology_labels.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/ontology_json.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/schema/schema_json.h"

namespace tessel::cases {
namespace {

using graph_file::StorageMode;

// Pairs counts with names purely by position, so this array must keep the order of counter_names()
// and hold at least as many entries; a counter added there needs its value added at the same place
// here.
std::map<std::string, std::uint64_t> counters_of(const cypher::exec::MutationStats& s) {
  const std::uint64_t values[] = {s.nodes_created,         s.relationships_created, s.properties_set, s.nodes_deleted,
                                  s.relationships_deleted, s.properties_removed,    s.indexes_added,  s.indexes_removed,
                                  s.constraints_added,     s.constraints_removed};
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < counter_names().size(); ++i) out.emplace(counter_names()[i], values[i]);
  return out;
}

}  // namespace

Result<LiveGraph> empty_graph(StorageMode mode) {
  DirGraph g = DirGraph::create();
  switch (mode) {
    case StorageMode::Memory: break;
    case StorageMode::Mapped: g.backend = storage::GraphBackend::mapped(); break;
    case StorageMode::Disk: {
      // Shared ownership lets copies of a LiveGraph keep the directory on disk until the last of
      // them is gone.
      auto dir = std::make_shared<storage::ScratchDir>(TESSEL_TRY(storage::ScratchDir::create("tessel_case_disk_")));
      graph_file::LoadedGraph loaded = TESSEL_TRY(graph_file::create_disk_directory(dir->file("graph")));
      return LiveGraph{std::move(loaded.graph), std::move(loaded.scratch), std::move(dir), std::move(loaded.disk)};
    }
  }
  // Memory and mapped graphs have no directory or disk binding, so save_and_reload must be given
  // the mode the graph was made with: its disk branch dereferences live.disk.
  return LiveGraph{make_cow<DirGraph>(std::move(g)), std::make_shared<disk_workspace::ScratchDirRegistry>(), {}, {}};
}

// Members of `live` are replaced only once loading has succeeded, so a failed load leaves the old
// graph in place. The private directory stays the same across disk reloads.
Result<void> save_and_reload(LiveGraph& live, StorageMode mode) {
  if (mode == StorageMode::Disk) {
    TESSEL_TRY(graph_file::save_disk_generation(*live.disk, *live.graph, live.disk->root));
    graph_file::LoadedGraph loaded = TESSEL_TRY(graph_file::load_disk_directory(live.disk->root));
    live.graph = std::move(loaded.graph);
    live.scratch = std::move(loaded.scratch);
    live.disk = std::move(loaded.disk);
    return {};
  }
  std::string bytes = TESSEL_TRY(graph_file::graph_to_bytes(live.graph));
  graph_file::LoadOptions options;
  options.storage_mode = mode;
  graph_file::LoadedGraph loaded = TESSEL_TRY(graph_file::load_graph_bytes(bytes, options));
  live.graph = std::move(loaded.graph);
  live.scratch = std::move(loaded.scratch);
  return {};
}

Result<void> apply_setup_options(DirGraph& g, const Setup& setup) {
  if (setup.schema_json) {
    auto read = read_schema_definition_text(*setup.schema_json);
    if (!read) return GraphError::argument("the setup schema does not read: " + read.error());
    // Text can read without error and still hold no definition; then nothing is installed.
    if (*read) {
      std::uint64_t installs = 0;
      TESSEL_TRY(install_schema_definition(g.schema, key_reader_of(g), std::move(**read), false, installs));
    }
  }
  for (const auto& [type, field] : setup.id_fields) g.id_field_aliases.make_mut()[type] = field;
  for (const auto& [type, field] : setup.title_fields) g.title_field_aliases.make_mut()[type] = field;
  for (const auto& [type, text] : setup.spatial) {
    auto config = metadata::read_spatial_config_text(text);
    if (!config) return GraphError::argument("the setup spatial configuration does not read: " + config.message());
    set_spatial_config(g, type, std::move(*config));
  }
  return {};
}

Result<void> apply_setup_ontology(DirGraph& g, const Setup& setup) {
  if (!setup.ontology_json) return {};
  auto store = read_ontology_json(*setup.ontology_json);
  if (!store.ok()) return GraphError::argument("the setup ontology does not read: " + store.error());
  // Refusal arrives two ways: as an error, which returns here, or as a value inside a successful
  // result, which the next line turns into an error.
  const OntologyDeclared declared = TESSEL_TRY(declare_ontology(g, std::move(*store)));
  if (declared.refusal) return GraphError::argument("the setup ontology is refused: " + *declared.refusal);
  auto applied = apply_ontology(g, false);
  if (const auto* refusal = std::get_if<std::string>(&applied))
    return GraphError::argument("the setup ontology does not materialise: " + *refusal);
  return {};
}

// Two statements that both fail to prepare give equal empty results, so check that a plan exists
// before taking equality to mean the same plan.
std::optional<std::string> plan_text(const LiveGraph& live, const std::string& text,
                                     const cypher::exec::QueryOptions& options) {
  cypher::exec::DirGraphQuery views(*live.graph);
  auto prepared = cypher::exec::prepare_statement(views.query(), text, options, false);
  if (!prepared.ok()) return std::nullopt;
  return cypher::debug_string(*prepared->plan);
}

// Walks the known names rather than the map, which fixes the order and drops unknown names. With
// names a, b, c and counts a=2, b=0 the line is "counters a=2"; when all are zero it is the bare
// word "counters".
std::string counters_line(const std::map<std::string, std::uint64_t>& counters) {
  std::string line = "counters";
  for (const std::string& name : counter_names()) {
    auto it = counters.find(name);
    if (it != counters.end() && it->second != 0) line += fmt::format(" {}={}", name, it->second);
  }
  return line;
}

std::string expectation_text(Expectation e, bool unordered) {
  std::vector<std::string> lines;
  // Absent counters give no line at all, unlike counters that are all zero.
  if (e.counters) lines.push_back(counters_line(*e.counters));
  for (const std::string& w : e.warnings) lines.push_back("warning " + w);
  if (e.error) {
    lines.push_back("error " + e.error->first);
    lines.push_back(e.error->second);
  } else if (!e.columns.empty() || !e.rows.empty()) {
    std::string header;
    for (std::size_t i = 0; i < e.columns.size(); ++i) header += (i ? " | " : "") + e.columns[i];
    lines.push_back(header);
    // Sorting by text still keeps duplicates, so unordered results must agree in how often a row
    // occurs. The expectation is taken by value, which leaves the caller's rows in their order.
    if (unordered) std::sort(e.rows.begin(), e.rows.end());
    lines.insert(lines.end(), e.rows.begin(), e.rows.end());
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

Outcome execute_statement(LiveGraph& live, const std::string& text, const cypher::exec::QueryOptions& options) {
  Outcome out;
  auto parsed = cypher::parse_query_cached(text);
  // Text that does not parse counts as not writing, so it goes to execute_read, whose error
  // becomes the outcome.
  out.wrote = parsed.ok() && cypher::query_writes(*parsed);
  out.explained = parsed.ok() && parsed->explain;
  const std::uint64_t version = live.graph->version;
  Result<cypher::exec::QueryResult> result = [&] {
    // Makes the graph unshared before writing, so a LiveGraph copied from another can be written
    // without changing the original.
    if (out.wrote) return cypher::exec::execute_mut(dir_graph_make_mut(live.graph), text, options);
    cypher::exec::DirGraphQuery views(*live.graph);
    return cypher::exec::execute_read(views.query(), text, options);
  }();
  // Compared before the error return, so a failed write also reports whether it moved the version.
  out.version_moved = live.graph->version != version;
  if (!result.ok()) {
    const GraphError& e = result.error();
    out.got.error.emplace(error_kind_names().at(static_cast<std::size_t>(e.kind())), e.to_string());
    return out;
  }
  if (result->stats) out.got.counters = counters_of(*result->stats);
  if (result->diagnostics) out.got.warnings = result->diagnostics->warnings;
  out.got.columns = result->columns;
  std::vector<std::vector<Value>> rows = result->rows;
  // Some results carry deferred rows instead of finished ones. They are projected here, over the
  // full range and against the graph's current instance and version, before anything else can
  // change the graph.
  if (result->lazy_rows) {
    cypher::exec::DirGraphQuery views(*live.graph);
    auto projected = cypher::exec::lazy_range_values(*result, views.reader, {live.graph->instance, live.graph->version},
                                                     0, result->lazy_rows->size());
    if (!projected.ok()) {
      // This kind sets a projection failure apart from an error of the statement itself; `values`
      // stays empty.
      out.got.error.emplace("<rows>", "the deferred rows did not project: " + projected.error().to_string());
      return out;
    }
    rows = std::move(*projected);
  }
  // The texts are made before the rows are moved away, and in the same order, so got.rows[i] is
  // the text of values[i].
  for (const auto& row : rows) out.got.rows.push_back(case_row_text(row));
  out.values = std::move(rows);
  return out;
}

}  // namespace tessel::cases
