/*
 * Writes a graph, or a selected part of it, as a directory tree of CSV files with a blueprint and
 * a manifest. export_csv_tree first builds the manifest and plans every path, then creates the
 * directories, writes one file per node type and one per connection type and source type, and ends
 * with the two JSON files. The manifest's kind maps fix the columns, so header_row and the row
 * code must walk the same column list. The first failure ends the export with a message, and files
 * already written stay where they are.
 */
#include "graph/io/export/csv_tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/io/export/csv_files.h"
#include "graph/io/export/csv_tree_blueprint.h"
#include "graph/io/export/export_file.h"
#include "graph/io/export/export_read_pin.h"
#include "graph/io/export/paths.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_access.h"
#include "platform/file_system.h"

namespace tessel::exports {

namespace {

constexpr std::uint64_t kDefaultBatchRows = 8192;

// Tells whether a white space character starts at the given byte, which must lie inside the text.
// The width in bytes is set only when the answer is true.
bool is_unicode_space(std::string_view text, std::size_t at, std::size_t& width) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    width = 1;
    return true;
  }
  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  auto rest = text.substr(at);
  static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                               "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide)
    if (rest.starts_with(w)) {
      width = w.size();
      return true;
    }
  // The range U+2000 to U+200A is E2 80 80 to E2 80 8A in UTF-8, so only the third byte varies. It
  // is cast to unsigned because a plain char may be negative there.
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8a) {
    width = 3;
    return true;
  }
  return false;
}

// Empty text counts as blank. The scan moves on by whole characters, so is_unicode_space is not
// asked about the middle of one.
bool blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t w = 0;
    if (!is_unicode_space(text, i, w)) return false;
    i += w;
  }
  return true;
}

// One property column: the name goes into the header, the key finds the value in a node or edge,
// and the kind decides how the cell is written.
struct PropertyColumn {
  std::string name;
  InternedKey key;
  PropertyKind kind;
};

// Columns come out in the map's own order, which then holds for the header and all rows of a file.
std::vector<PropertyColumn> columns_of(const KindMap& kinds) {
  std::vector<PropertyColumn> out;
  for (const auto& [name, kind] : kinds) out.push_back({name, name_key(name), kind});
  return out;
}

const std::string& name_of(const DirGraph& g, InternedKey key) {
  // Static, because the function returns a reference and needs something that outlives the call
  // when the key has no name.
  static const std::string kEmpty;
  const std::string* name = g.interner->find(key);
  return name ? *name : kEmpty;
}

bool in_scope(const std::optional<ExportScope>& scope, NodeIndex n) { return !scope || scope->contains(n); }

void append_cell(std::string& row, const std::optional<std::string>& cell) {
  // With no cell nothing is appended; the comma already written by the caller leaves an empty
  // field, which stands for no value.
  if (cell) append_csv_field(row, *cell);
}

// Builds one line in the order id, title, properties, matching the header written for the same
// columns. The id is general text without the backslash escape, unlike the title and the
// properties.
std::string node_row(const DirGraph& g, NodeIndex n, const storage::NodeView& view, const NodeTypeManifest& t,
                     const std::vector<PropertyColumn>& columns) {
  std::string row;
  append_csv_field(row, value_to_text(storage::backend_node_id(g.backend, n).value_or(Value::null())));
  row.push_back(',');
  append_cell(row, csv_title_cell(storage::backend_node_title(g.backend, n).value_or(Value::null()), t.title_kind));
  for (const auto& c : columns) {
    // The comma comes before the lookup, so a property the node lacks still takes up its place and
    // later cells do not shift.
    row.push_back(',');
    if (auto v = storage::node_get_property(view, c.key)) append_cell(row, csv_cell_text(*v, c.kind));
  }
  row.push_back('\n');
  return row;
}

std::string header_row(const std::vector<std::string>& fixed, const std::vector<PropertyColumn>& columns) {
  std::string row;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (i) row.push_back(',');
    // The fixed names are written as they are, since none contains a character that needs quoting;
    // property names may, and go through append_csv_field.
    row += fixed[i];
  }
  for (const auto& c : columns) {
    row.push_back(',');
    append_csv_field(row, c.name);
  }
  row.push_back('\n');
  return row;
}

// A connection file being written for one source type. Several are open at once, and rows counts
// its edges for the summary.
struct OpenConnectionFile {
  std::string relative;
  ExportFile file;
  std::vector<PropertyColumn> columns;
  std::uint64_t rows = 0;
};

}  // namespace

// Reads the batch size from the environment: an optional plus sign, then digits only. Unset,
// empty, zero, overflowing or otherwise malformed text gives the default, so +500 is 500 while 5k
// is 8192.
std::uint64_t export_batch_rows() {
  const char* raw = std::getenv("TESSEL_EXPORT_BATCH_ROWS");
  if (raw == nullptr) return kDefaultBatchRows;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultBatchRows;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBatchRows;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return kDefaultBatchRows;
    value = value * 10 + digit;
  }
  return value == 0 ? kDefaultBatchRows : value;
}

// Creates each missing directory from the top down: for out/a/b it handles out, then out/a, then
// out/a/b. Directories that already exist are accepted.
MessageOr<void> create_export_dirs(const std::string& path) {
  auto& fs = platform::file_system();
  std::string prefix;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    i = next + 1;
    // A leading slash gives an empty prefix, and a doubled or trailing slash gives one ending in a
    // slash; neither names a new directory.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (auto st = fs.stat(prefix); st.ok()) {
      if (st->is_directory) continue;
    }
    auto made = fs.mkdir(prefix, 0777);
    if (!made.ok()) {
      // Looks again after a failed mkdir, because another process may have created the directory
      // since the first check.
      if (auto st = fs.stat(prefix); st.ok() && st->is_directory) continue;
      return fail_text(io_failure_text(made.error()));
    }
  }
  return {};
}

MessageOr<CsvTreeSummary> export_csv_tree(const DirGraph& g, const std::string& output_dir,
                                          const fluent::Selection* selection, const ParentTypes& parents) {
  if (blank_text(output_dir)) return fail_text("export_csv: output_dir must not be empty");
  // Taken before the scope and the manifest are read, and held until the function returns. Each
  // row written below is reported to it.
  ExportReadPin reading = start_export_read_pin(g.backend);
  const std::optional<ExportScope> scope = selected_node_set(g, selection);
  const ExportManifest manifest = build_export_manifest(g, scope, parents);
  for (const auto& [type, t] : manifest.node_types) {
    // Tested before anything is created, so a refused export leaves the disk as it was. In a CSV
    // column the integer 1 and the string 1 would both read as 1.
    if (t.id_kind == PropertyKind::Mixed)
      return fail_text(fmt::format(
          "export_csv: the ids of node type '{}' mix kinds (for example 1 and '1'), which a CSV id column cannot keep "
          "apart. Export as RDF (export_rdf) or save a .tqz file instead, or give the type ids of one kind.",
          type));
  }
  ConnectionStems stems;
  for (const auto& [conn, r] : manifest.relationship_types)
    for (const auto& [source, s] : r.sources)
      stems[{conn, source}] = r.sources.size() == 1 ? conn : conn + "." + source;
  std::vector<std::string> type_names;
  for (const auto& [type, t] : manifest.node_types) type_names.push_back(type);
  std::vector<std::string> stem_names;
  for (const auto& [key, stem] : stems) stem_names.push_back(stem);
  // All paths are settled together before the first directory is made, so a planning failure also
  // leaves nothing behind.
  auto planned = plan_export_paths(type_names, stem_names, parents);
  if (!planned.ok()) return std::move(planned).failure();
  const ExportPathPlan& plan = *planned;

  if (auto made = create_export_dirs(join_export_path(output_dir, "nodes")); !made.ok())
    return fail_text(fmt::format("Failed to create nodes directory: {}", made.message()));
  // Without connections in the manifest no empty connections directory is made.
  if (!stems.empty())
    if (auto made = create_export_dirs(join_export_path(output_dir, "connections")); !made.ok())
      return fail_text(fmt::format("Failed to create connections directory: {}", made.message()));
  for (const auto& dir : plan.directories)
    if (auto made = create_export_dirs(join_export_path(output_dir, dir)); !made.ok())
      return fail_text(fmt::format("Failed to create sub-node directory: {}", made.message()));

  CsvTreeSummary summary;
  summary.output_dir = output_dir;
  summary.lines.push_back(fmt::format("Exporting to {}...", output_dir));
  auto write_failed = [](const std::string& relative, const std::string& why) {
    return fail_text(fmt::format("Failed to write {}: {}", relative, why));
  };

  for (const auto& [type, t] : manifest.node_types) {
    const std::string& relative = plan.node_paths.at(type);
    const auto columns = columns_of(t.properties);
    auto file = ExportFile::create(join_export_path(output_dir, relative));
    if (!file.ok()) return write_failed(relative, file.message());
    if (auto w = file->append(header_row({"id", "title"}, columns)); !w.ok())
      return write_failed(relative, w.message());
    std::uint64_t rows = 0;
    // A type without an index entry still gets its file, holding just the header.
    if (auto slice = g.type_index.nodes_of_type(type)) {
      for (NodeIndex n : *slice) {
        if (!in_scope(scope, n)) continue;
        auto view = storage::resolve_node_view(g.backend, n);
        // An indexed node that yields no view is skipped and not counted, so the summary gives the
        // rows written.
        if (!view) continue;
        if (auto w = file->append(node_row(g, n, *view, t, columns)); !w.ok())
          return write_failed(relative, w.message());
        rows += 1;
        advance_export_row(reading);
      }
    }
    // Finishing can fail as well, so it is checked before the file enters the summary.
    if (auto f = file->finish(); !f.ok()) return write_failed(relative, f.message());
    summary.lines.push_back(fmt::format("  {}: {} nodes, {} properties", relative, rows, t.properties.size()));
    summary.nodes[type] = rows;
    summary.files_written += 1;
  }

  // Grouping by source type lets one pass over a type's nodes fill all its connection files,
  // instead of one pass for each connection type.
  std::set<std::string> sources;
  for (const auto& [key, stem] : stems) sources.insert(key.second);
  for (const auto& source : sources) {
    // Keyed by connection type name, which is unique here because the map covers a single source
    // type.
    std::map<std::string, OpenConnectionFile> open;
    for (const auto& [key, stem] : stems) {
      if (key.second != source) continue;
      const RelSourceManifest& src = manifest.relationship_types.at(key.first).sources.at(source);
      OpenConnectionFile c;
      c.relative = plan.connection_paths.at(stem);
      c.columns = columns_of(src.properties);
      std::vector<std::string> names;
      for (const auto& col : c.columns) names.push_back(col.name);
      // Chosen per file from its own properties, so one connection file may have prefixed endpoint
      // columns while another has plain ones.
      const auto endpoints = endpoint_column_names(names);
      auto file = ExportFile::create(join_export_path(output_dir, c.relative));
      if (!file.ok()) return write_failed(c.relative, file.message());
      c.file = std::move(file).value();
      if (auto w = c.file.append(header_row({endpoints.begin(), endpoints.end()}, c.columns)); !w.ok())
        return write_failed(c.relative, w.message());
      open.emplace(key.first, std::move(c));
    }
    if (auto slice = g.type_index.nodes_of_type(source)) {
      for (NodeIndex n : *slice) {
        if (!in_scope(scope, n) || !storage::resolve_node_view(g.backend, n)) continue;
        // Quoted once per node and copied into each edge row, so it must be added to the row
        // without quoting it again.
        const std::string source_id =
            csv_quote(value_to_text(storage::backend_node_id(g.backend, n).value_or(Value::null())));
        auto edges = storage::node_edges_iter(g.backend, n);
        while (auto e = edges.next()) {
          // The source was checked above; an edge is written only if its target is in scope too,
          // so no row points at a node left out of the export.
          if (!in_scope(scope, e->target)) continue;
          // A key without a name gives an empty string here; a name with no open file means the
          // edge is skipped.
          auto it = open.find(name_of(g, e->record->connection_type));
          if (it == open.end()) continue;
          auto target_type = storage::backend_node_type(g.backend, e->target);
          if (!target_type) continue;
          OpenConnectionFile& c = it->second;
          std::string row = source_id;
          row.push_back(',');
          append_csv_field(row, source);
          row.push_back(',');
          append_csv_field(row, value_to_text(storage::backend_node_id(g.backend, e->target).value_or(Value::null())));
          row.push_back(',');
          append_csv_field(row, name_of(g, *target_type));
          // Indexes the edge's properties by key, so each column is one lookup. The pointers refer
          // into the edge record and are used only within this step of the loop. If a key occurs
          // twice, the later value wins.
          absl::flat_hash_map<InternedKey, const Value*, InternedKeyHash> props;
          for (const auto& [k, v] : e->record->properties) props[k] = &v;
          for (const auto& col : c.columns) {
            row.push_back(',');
            if (auto p = props.find(col.key); p != props.end()) append_cell(row, csv_cell_text(*p->second, col.kind));
          }
          row.push_back('\n');
          if (auto w = c.file.append(row); !w.ok()) return write_failed(c.relative, w.message());
          c.rows += 1;
          advance_export_row(reading);
        }
      }
    }
    // All files of this source type are finished before any is counted, so the summary gains no
    // lines from a group that failed.
    for (auto& [conn, c] : open)
      if (auto f = c.file.finish(); !f.ok()) return write_failed(c.relative, f.message());
    for (auto& [conn, c] : open) {
      summary.lines.push_back(fmt::format("  {}: {} edges", c.relative, c.rows));
      // Adds up, because a connection type with several source types has one file for each: 3
      // edges from one and 4 from another give 7.
      summary.connections[conn] += c.rows;
      summary.files_written += 1;
    }
  }

  // Both JSON files come after the CSV files are finished, so an export that fails earlier writes
  // neither. The blueprint gets the same plan and stems that named the CSV files, which keeps its
  // paths in step with them.
  if (auto w = write_export_text(join_export_path(output_dir, "blueprint.json"),
                                 build_csv_tree_blueprint(manifest, plan, stems));
      !w.ok())
    return fail_text(fmt::format("Failed to write blueprint.json: {}", w.message()));
  if (auto w = write_export_text(join_export_path(output_dir, "manifest.json"), export_manifest_to_json(manifest));
      !w.ok())
    return fail_text(fmt::format("Failed to write manifest.json: {}", w.message()));
  summary.lines.push_back("  blueprint.json");
  summary.lines.push_back("  manifest.json");
  summary.files_written += 2;
  // Totals are summed from the per-type counts, which hold rows really written and not the numbers
  // of the manifest.
  std::uint64_t node_total = 0, edge_total = 0;
  for (const auto& [k, v] : summary.nodes) node_total += v;
  for (const auto& [k, v] : summary.connections) edge_total += v;
  summary.lines.push_back(
      fmt::format("Done: {} nodes, {} edges, {} files written", node_total, edge_total, summary.files_written));
  return summary;
}

}  // namespace tessel::exports
