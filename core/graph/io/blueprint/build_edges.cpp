// Foreign-key edges and parent links: each row of a node type's input links
// its node to the node of the target type whose key the row's fk cell holds.
// In-memory inputs are prepared in parallel and written serially; streamed
// inputs are read chunk by chunk. Every batch passes the missing-endpoint
// filter (or, for parent links, the parent-key resolution) before the bulk
// write.
#include <cmath>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/blueprint/build_context.h"
#include "graph/io/blueprint/timeseries_attach.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::blueprint {

// ---- shared pieces ----

MessageOr<void> add_column_from_values(mutation::ColumnFrame& table, const std::string& name,
                                       const std::vector<std::optional<std::string>>& values, std::uint8_t kind) {
  // Columns are later found by name, so a second one of the same name would be ambiguous. The
  // refusal comes before anything is added, which leaves the table as it was.
  for (const auto& c : table.columns)
    if (c.name == name) return fail_text(fmt::format("Column {} already exists", name));
  // The first column sets the row count; a table without columns takes a column of any length.
  if (!table.columns.empty() && table.row_count() != values.size())
    return fail_text(
        fmt::format("Column {} has {} rows but the DataFrame has {} rows", name, values.size(), table.row_count()));
  mutation::FrameColumn column{name, kind == 1 ? mutation::ColumnKind::Int64 : mutation::ColumnKind::String, {}};
  column.cells.reserve(values.size());
  for (const auto& v : values) {
    // An absent value and an empty one both become a null cell, so the row keeps its place. The
    // endpoint checks further down skip null ids instead of counting them as missing nodes.
    if (!v || v->empty()) {
      column.cells.emplace_back();
      continue;
    }
    // Text keys are stored exactly as read, spaces included; trimming is done for integer columns
    // alone.
    if (kind != 1) {
      column.cells.emplace_back(*v);
      continue;
    }
    const std::string_view t = trim_cell(*v);
    if (auto i = parse_integer_literal(t)) {
      column.cells.emplace_back(*i);
      continue;
    }
    const auto f = parse_float_cell(t);
    // Integers written as decimals still count: a cell that parses to 12.0 gives 12, while 12.5
    // gives null. The bound is 2^63, the first double above the int64 range, and casting a value
    // that large would be undefined behaviour. A cell that cannot be an integer turns null rather
    // than failing the column.
    if (!f || !std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) >= 9223372036854775808.0) {
      column.cells.emplace_back();
      continue;
    }
    column.cells.emplace_back(static_cast<std::int64_t>(*f));
  }
  table.columns.push_back(std::move(column));
  return {};
}

// The node types whose first node's id passes `keyed`.
std::set<std::string> types_keyed_by(const DirGraph& g, bool (*keyed)(const Value& id)) {
  // The first node stands for its whole type, which keeps this to one id read per type. A type
  // whose first id is neither text nor an integer ends up in neither the string-keyed nor the
  // integer-keyed set.
  std::set<std::string> out;
  for (const auto& [type, nodes] : g.type_index.entries()) {
    // A type without nodes has no id to look at, so it joins neither set and its key columns are
    // judged by their cells instead.
    if (nodes.empty()) continue;
    const auto id = storage::backend_node_id(g.backend, nodes[0]);
    if (id && keyed(*id)) out.emplace(type);
  }
  return out;
}

std::set<std::string> string_keyed_types(const DirGraph& g) {
  return types_keyed_by(g, [](const Value& id) { return id.as_string() != nullptr; });
}

std::set<std::string> integer_keyed_types(const DirGraph& g) {
  return types_keyed_by(g, [](const Value& id) { return id.as_int() != nullptr; });
}

// Either source is enough: the types named in the policy handed in with the build, or a validity
// configuration the graph already holds.
bool is_declared_valid_time(const DirGraph& g, const EndpointPolicy& policy, const std::string& type) {
  return policy.validity_types.contains(type) || g.validity.node_configs.contains(type);
}

// Splits a camel-case name into words and raises it to upper case. "HTTPServer2Go" becomes
// "HTTP_SERVER2_GO": the S follows an upper-case letter and precedes a lower-case one, and the G
// follows a digit.
std::string upper_snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (i > 0 && upper) {
      const char prev = name[i - 1];
      const bool prev_lower_or_digit = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
      const bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      const bool prev_upper = prev >= 'A' && prev <= 'Z';
      // The first condition starts a word after a lower-case letter or digit. The second ends a
      // run of capitals one letter early, so that the last capital goes with the word it begins;
      // without it "HTTPServer" would become "HTTPSERVER".
      if (prev_lower_or_digit || (prev_upper && next_lower)) out.push_back('_');
    }
    // Works on ASCII letters alone; digits, punctuation and the bytes of multi-byte characters are
    // copied unchanged.
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Decides how a node reaches its parent, and the order of the tests matters: no parent_fk or no
// known parent gives None, a declared edge to the parent comes next, then the automatic-key block,
// and a link is made up last.
ParentLink parent_link_type(const CollectedSpec& spec) {
  ParentLink link;
  if (!spec.spec.parent_fk) return link;
  // A parent named in the spec itself wins over the type the spec is nested in.
  const std::optional<std::string> parent = spec.spec.parent ? spec.spec.parent : spec.parent_type;
  if (!parent) return link;
  link.parent_type = *parent;
  const auto& fks = spec.spec.connections.fk_edges;
  // This pass wants both the target and the column to match. It runs over the full list before the
  // looser pass below, so an exact match wins even when another edge to the same parent is
  // declared ahead of it.
  for (const auto& [name, edge] : fks) {
    if (edge.target == *parent && edge.fk == *spec.spec.parent_fk) {
      link.kind = ParentLink::Kind::Declared;
      link.connection = name;
      return link;
    }
  }
  // An edge to the parent over a different column still counts as the parent link, so no second
  // connection is made up beside it.
  for (const auto& [name, edge] : fks) {
    if (edge.target == *parent) {
      link.kind = ParentLink::Kind::Declared;
      link.connection = name;
      return link;
    }
  }
  // Tested after the declared edges on purpose: a declared edge may use a column that does hold
  // the parent's row numbers, whereas a made-up link has only parent_fk to go by. load_edges turns
  // this result into an advisory.
  if (spec.parent_is_auto_pk) {
    link.kind = ParentLink::Kind::Blocked;
    return link;
  }
  // The connection name comes from the parent type, so "WellBore" gives "OF_WELL_BORE". Target and
  // column are filled in so that the link can pass through the same table building as a declared
  // edge.
  link.kind = ParentLink::Kind::Synthesized;
  link.connection = "OF_" + upper_snake_case(*parent);
  link.edge.target = *parent;
  link.edge.fk = *spec.spec.parent_fk;
  return link;
}

OrderedMap<FkEdge> fk_edge_map(const CollectedSpec& spec, std::optional<std::string>& parent_connection) {
  OrderedMap<FkEdge> map = spec.spec.connections.fk_edges;
  parent_connection.reset();
  ParentLink link = parent_link_type(spec);
  // Connection names must stay unique in the map. A declared edge that already has the made-up
  // name keeps it, and parent_connection stays empty, so callers see no parent link in the map.
  if (link.kind == ParentLink::Kind::Synthesized && ordered_find(map, link.connection) == nullptr) {
    // Added at the end, so the declared edges keep their order and positions.
    map.emplace_back(link.connection, std::move(link.edge));
    parent_connection = link.connection;
  }
  return map;
}

// Lists the columns whose kind must be settled before streamed edges can be built: the node key
// first, then each foreign-key column once, however many edges share it.
std::vector<std::string> node_key_columns(const CollectedSpec& spec, const std::string& key) {
  std::vector<std::string> out{key};
  const auto add = [&](const std::string& c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& [name, edge] : spec.spec.connections.fk_edges) add(edge.fk);
  std::optional<std::string> parent;
  // Called for what it stores in `parent`; the map itself is not used. A declared parent link has
  // already added its column in the loop above, so just the made-up link needs this step.
  auto map = fk_edge_map(spec, parent);
  if (parent) add(*spec.spec.parent_fk);
  return out;
}

std::uint64_t write_edge_rows(DirGraph& g, const mutation::ColumnFrame& table, const EdgeNames& names, bool distinct,
                              BuildReport& report, mutation::DuplicateEdgeStats* duplicates, bool append) {
  mutation::ConnectionLoadSpec spec;
  spec.connection_type = names.connection;
  spec.source_type = names.source_type;
  spec.source_id_field = names.source_column;
  spec.target_type = names.target_type;
  spec.target_id_field = names.target_column;
  spec.distinct = distinct;
  spec.append = append;
  // The table holds the source ids, target ids and edge properties side by side, and the spec
  // tells the writer by name which two columns are the ids.
  auto written = mutation::add_connections_batch(g, table, spec);
  // A failed write becomes a report error and counts as zero rows. The caller gets no failure, so
  // the build goes on with its next batch.
  if (!written.ok()) {
    report.errors.push_back(
        fmt::format("[{}] edge {}: {}", names.source_type, names.connection, bulk_error_text(written.error())));
    return 0;
  }
  const std::string prefix = fmt::format("[{}] -[{}]-> {}: ", names.source_type, names.connection, names.target_type);
  if (written->connections_skipped > 0)
    push_advisory(report, Advisory{fmt::format("{}{} skipped ({})", prefix, written->connections_skipped,
                                               fmt::join(written->errors, "; ")),
                                   "edge_rows_skipped", DiagnosticGroup::DataQuality});
  // Adds this write to running totals kept over several batches. Batches of 10 rows with 8
  // distinct keys and 5 rows with 5 give 15 rows and 13 keys; max_copies keeps the larger value,
  // and the two flags stay set once any batch sets them.
  if (duplicates && written->duplicates) {
    const mutation::DuplicateEdgeStats& counted = *written->duplicates;
    duplicates->distinct_keys += counted.distinct_keys;
    duplicates->rows_seen += counted.rows_seen;
    duplicates->max_copies = std::max(duplicates->max_copies, counted.max_copies);
    duplicates->distinct_mode = counted.distinct_mode;
    duplicates->keyed_by_properties = duplicates->keyed_by_properties || counted.keyed_by_properties;
    duplicates->capped = duplicates->capped || counted.capped;
    // Has to happen before the warnings are pushed below, or the advisory would appear once per
    // batch as well as in the caller's summary.
    std::erase_if(written->warnings, [](const mutation::WarningRecord& r) { return r.code == "identical_rows"; });
  }
  push_bulk_warnings(report, written->warnings, prefix);
  return written->connections_created + written->connections_updated;
}

namespace {

// The kept rows of a column table.
mutation::ColumnFrame keep_rows(const mutation::ColumnFrame& table, const std::vector<std::size_t>& rows) {
  // Builds a new table with the same columns in the same order and kinds. A column shorter than a
  // requested row gets a null there, so the resulting columns stay equally long.
  mutation::ColumnFrame out;
  for (const auto& c : table.columns) {
    mutation::FrameColumn column{c.name, c.kind, {}};
    column.cells.reserve(rows.size());
    for (std::size_t r : rows) column.cells.push_back(r < c.cells.size() ? c.cells[r] : Value());
    out.columns.push_back(std::move(column));
  }
  return out;
}

// Returns a pointer into the table, so it is valid only while the table stays unchanged. A column
// that does not exist gives nullptr, which the callers treat like a null id.
const Value* id_cell(const mutation::ColumnFrame& table, const std::string& column, std::size_t row) {
  const auto pos = table.position(column);
  if (!pos) return nullptr;
  return table.cell(*pos, row);
}

}  // namespace

// Looks up both ids of each row in the graph and passes on the rows whose ids are known or null.
// What was dropped is added to `dropped`, which the caller may keep over several batches to report
// one total.
MessageOr<mutation::ColumnFrame> filter_missing_endpoints(const DirGraph& g, const EndpointPolicy& policy,
                                                          std::optional<MissingEndpointMode> mode,
                                                          mutation::ColumnFrame batch, const EdgeNames& names,
                                                          DroppedEndpoints& dropped) {
  // The mode set on the edge itself wins over the build-wide one.
  const MissingEndpointMode m = mode.value_or(policy.mode);
  if (m == MissingEndpointMode::Vivify) return batch;
  const bool source_declared = is_declared_valid_time(g, policy, names.source_type);
  const bool target_declared = is_declared_valid_time(g, policy, names.target_type);
  bool check_source = true, check_target = true;
  // Auto checks just the sides declared valid-time, where a stub would count as valid at every
  // instant. With neither side declared, the batch passes through as it does under vivify.
  if (m == MissingEndpointMode::Auto) {
    check_source = source_declared;
    check_target = target_declared;
    if (!check_source && !check_target) return batch;
  }
  std::vector<std::size_t> kept;
  const std::size_t rows = batch.row_count();
  for (std::size_t r = 0; r < rows; ++r) {
    bool missing = false;
    // The second side is checked even when the first is already missing, so a row with two unknown
    // ids of different types shows up in the counts of both.
    for (int side = 0; side < 2; ++side) {
      if (side == 0 ? !check_source : !check_target) continue;
      const std::string& type = side == 0 ? names.source_type : names.target_type;
      const Value* id = id_cell(batch, side == 0 ? names.source_column : names.target_column, r);
      // A null id names no node, so there is nothing to look up; the row is left for the writer to
      // judge.
      if (id == nullptr || id->is_null()) continue;
      if (indexes::lookup_node_by_id(g, type, *id)) continue;
      // The first unknown id ends the whole batch. The opening words of this message matter:
      // load_edges compares them to tell this failure from others, so the two texts must change
      // together. The row number counts from 0 within the batch, not within the input file.
      if (m == MissingEndpointMode::Error)
        return fail_text(fmt::format(
            "on_missing_endpoint 'error': [{}] -[{}]-> {}: row {} names {} id {}, which no row supplies. Fix the "
            "input, or set on_missing_endpoint to \"drop\" or \"vivify\" for this edge.",
            names.source_type, names.connection, names.target_type, r, type, format_value(*id, "%Y-%m-%dT%H:%M:%S")));
      // Three rows naming the unknown ids 7, 7 and 9 give rows = 3, two distinct ids and 7 as the
      // example. Totals are kept under the type of the missing endpoint, not under the connection.
      DroppedEndpoint& d = dropped[type];
      if (!d.first) d.first = *id;
      d.distinct.insert(*id);
      ++d.rows;
      d.declared = side == 0 ? source_declared : target_declared;
      missing = true;
    }
    if (!missing) kept.push_back(r);
  }
  // With nothing dropped, the batch is handed back without building a second table.
  if (kept.size() == rows) return batch;
  return keep_rows(batch, kept);
}

std::vector<Advisory> endpoints_dropped_advisories(const DroppedEndpoints& dropped, const std::string& connection,
                                                   const std::string& source_type) {
  // Makes one advisory per missing type, in the sorted order of the map. The counts 3 rows and 2
  // ids read "dropped 3 row(s) naming 2 ... id(s)", and the declared flag picks both the hint and
  // the advisory code.
  std::vector<Advisory> out;
  for (const auto& [type, d] : dropped) {
    const std::string example =
        d.first ? fmt::format(" (e.g. {})", format_value(*d.first, "%Y-%m-%dT%H:%M:%S")) : std::string();
    const std::string hint =
        d.declared ? fmt::format(
                         "'{}' is declared valid-time and a stub of it would be valid at every instant; set "
                         "on_missing_endpoint to \"vivify\" to create stubs anyway.",
                         type)
                   : std::string("on_missing_endpoint is \"drop\".");
    out.push_back(Advisory{fmt::format("[{}] -[{}]-> {}: dropped {} row(s) naming {} '{}' id(s) no row supplies{} — no "
                                       "edge, no stub node. {}",
                                       source_type, connection, type, d.rows, d.distinct.size(), type, example, hint),
                           d.declared ? "endpoints_dropped_declared" : "endpoints_dropped", DiagnosticGroup::Stubs});
  }
  return out;
}

namespace {

// What to do with the properties of one edge, settled from its declaration before rows are looked
// at. `properties` holds distinct input columns in declared order, `rename` maps a column to its
// name on the edge, and an unset override leaves the key kind to side_kind.
struct PropertyPlan {
  std::vector<std::string> properties;
  OrderedMap<std::string> rename;
  OrderedMap<std::string> types;
  std::optional<std::uint8_t> source_override, target_override;
};

// When the foreign key is also the node's own key, both ends would need a column of the same name
// and add_column_from_values would refuse the second. The prefix keeps them apart: key "id" with
// fk "id" gives "_target_id".
std::string target_column_name(const FkEdge& edge, const std::string& key) {
  return edge.fk == key ? "_target_" + edge.fk : edge.fk;
}

// Checks names alone and stops at the first conflict, so a bad declaration costs its own edge and
// is reported once, however many chunks the input has.
MessageOr<PropertyPlan> fk_property_plan(const std::string& connection, const std::string& type, const FkEdge& edge,
                                         const std::string& key) {
  const std::string head = fmt::format("[{}] fk_edge {}: ", type, connection);
  const std::string target_col = target_column_name(edge, key);
  PropertyPlan plan;
  for (const auto& p : edge.properties) {
    if (p == key || p == edge.fk)
      return fail_text(fmt::format("{}property '{}' is an id column (pk '{}', fk '{}'); the edge already carries it",
                                   head, p, key, edge.fk));
    // A property listed twice is taken once, since the edge table cannot hold two columns of one
    // name.
    if (std::find(plan.properties.begin(), plan.properties.end(), p) == plan.properties.end())
      plan.properties.push_back(p);
  }
  std::vector<std::string> new_names;
  for (const auto& [column, name] : edge.rename) {
    if (column == key || column == edge.fk)
      return fail_text(fmt::format("{}rename of fk column '{}' is not supported — 'fk' and 'pk' name the CSV columns",
                                   head, column));
    if (std::find(plan.properties.begin(), plan.properties.end(), column) == plan.properties.end())
      return fail_text(fmt::format("{}rename key '{}' is not in 'properties'", head, column));
    // A new name must differ from both id columns, from earlier new names and from the other
    // listed properties. Renaming a column to itself is allowed. Swapping two names, a to b and b
    // to a, is refused, because b is still a listed column when the first rename is checked.
    bool collides =
        name == key || name == target_col || std::find(new_names.begin(), new_names.end(), name) != new_names.end();
    for (const auto& p : plan.properties)
      if (p == name && p != column) collides = true;
    if (collides) return fail_text(fmt::format("{}rename target '{}' collides with another column", head, name));
    new_names.push_back(name);
    ordered_put(plan.rename, column, name);
  }
  // A type word that does not parse is left out of the plan, so its column is handled as if it had
  // no declared type.
  for (const auto& [column, word] : edge.property_types)
    if (parse_column_type(word)) ordered_put(plan.types, column, word);
  return plan;
}

// Picks 1 or 3 for an id column from the strongest source available: the graph's own keys, then a
// kind settled over the whole input, then the cells of this frame.
std::uint8_t side_kind(const Frame& frame, std::size_t col, std::optional<std::uint8_t> override_kind,
                       const KeyKinds* kinds, const std::string& column) {
  if (override_kind) return *override_kind;
  if (kinds != nullptr) {
    auto it = kinds->find(column);
    if (it != kinds->end()) return it->second;
  }
  // A single non-integral cell makes the column text. Empty cells have no say, so a column with
  // nothing in it counts as integer.
  for (const auto& row : frame.rows)
    if (!row[col].empty() && !cell_is_integral(row[col])) return 3;
  return 1;
}

// The finished rows of one edge, with id columns first and typed properties after them. `lacking`
// names the planned properties the frame has no column for, so that the caller can decide whether
// to report them.
struct EdgeTable {
  std::string target_column;
  mutation::ColumnFrame table;
  std::vector<std::string> lacking;
};

MessageOr<std::optional<EdgeTable>> build_fk_edge_table(const Frame& frame, const std::string& key, const FkEdge& edge,
                                                        const PropertyPlan& plan, const KeyKinds* kinds,
                                                        std::vector<TypingWarning>& warnings) {
  EdgeTable out;
  out.target_column = target_column_name(edge, key);
  // Both columns must exist, as the positions are used without a test; both callers check this
  // first and report the missing one.
  const std::size_t key_pos = *frame.position(key);
  const std::size_t fk_pos = *frame.position(edge.fk);
  std::vector<std::size_t> rows;
  std::vector<std::optional<std::string>> sources, targets;
  for (std::size_t r = 0; r < frame.rows.size(); ++r) {
    const std::string& fk_cell = frame.rows[r][fk_pos];
    // An empty foreign key means the row has no edge, so it is left out. An empty node key does
    // not drop the row: its source id becomes null, so the two id lists stay the same length.
    if (fk_cell.empty()) continue;
    rows.push_back(r);
    const std::string& key_cell = frame.rows[r][key_pos];
    sources.push_back(key_cell.empty() ? std::nullopt : std::optional(key_cell));
    targets.push_back(fk_cell);
  }
  // No foreign key in these rows is not an error; the empty result tells the caller to skip the
  // write.
  if (rows.empty()) return std::optional<EdgeTable>{};
  const std::uint8_t source_kind = side_kind(frame, key_pos, plan.source_override, kinds, key);
  const std::uint8_t target_kind = side_kind(frame, fk_pos, plan.target_override, kinds, edge.fk);
  auto a = add_column_from_values(out.table, key, sources, source_kind);
  if (!a.ok()) return std::move(a).failure();
  auto b = add_column_from_values(out.table, out.target_column, targets, target_kind);
  if (!b.ok()) return std::move(b).failure();
  std::vector<std::string> found;
  for (const auto& p : plan.properties) {
    if (frame.position(p))
      found.push_back(p);
    else
      out.lacking.push_back(p);
  }
  if (!found.empty()) {
    // Every row kept: the frame itself, not a copy.
    std::optional<Frame> taken;
    // The property columns must line up with the id columns. If row 1 of rows 0 to 2 has an empty
    // foreign key, the ids cover rows 0 and 2, and the properties have to be cut to those two as
    // well.
    if (rows.size() != frame.rows.size()) taken = take_rows(frame, rows);
    auto typed = type_frame_columns(out.table, taken ? *taken : frame, found, plan.types, plan.rename, warnings);
    if (!typed.ok()) return std::move(typed).failure();
  }
  return std::optional<EdgeTable>{std::move(out)};
}

// One edge table with what the writer needs to know about it, so that it can be built on a worker
// and written later. An empty `mode` means the build-wide policy applies.
struct PreparedEdgeBatch {
  std::string connection;
  std::string target;
  std::string target_column;
  mutation::ColumnFrame table;
  bool parent_link = false;
  std::optional<MissingEndpointMode> mode;
};

// Errors and advisories are gathered here because preparation runs in parallel; load_edges moves
// them into the shared report afterwards, from one thread.
struct PreparedFkSpec {
  std::string key;
  std::vector<PreparedEdgeBatch> batches;
  std::vector<std::string> errors;
  std::vector<Advisory> advisories;
};

// Key kinds of the node types the edge names: text keys make text id
// columns; a target with integer keys makes the foreign key an integer
// column, so that one odd cell does not turn every key into text that
// finds none of its nodes.
struct KeyedTypes {
  std::set<std::string> text, integer;
};

void apply_key_overrides(PropertyPlan& plan, const KeyedTypes& keyed, const std::string& source,
                         const std::string& target) {
  // For a target with integer keys, the cells "12" and "x7" become 12 and null, so the first row
  // still finds its node. Judged by its cells alone the column would be text, and "12" would not
  // match the integer 12. Text keys work the other way: "12" stays text.
  if (keyed.text.contains(source)) plan.source_override = 3;
  if (keyed.text.contains(target))
    plan.target_override = 3;
  else if (keyed.integer.contains(target))
    plan.target_override = 1;
}

std::optional<PreparedFkSpec> prepare_fk_edges(const CollectedSpec& spec, BuildContext& ctx, const KeyedTypes& keyed) {
  if (!spec.input) return std::nullopt;
  std::optional<std::string> parent_connection;
  const OrderedMap<FkEdge> edges = fk_edge_map(spec, parent_connection);
  if (edges.empty()) return std::nullopt;
  auto input = ctx.inputs.lookup(*spec.input);
  KnownTypes known;
  if (input.ok()) known = known_column_types(**input);
  auto shared = ctx.cache.cached_frame(ctx.inputs, *spec.input);
  if (!shared.ok()) return std::nullopt;
  // The shared input is copied only when these rows differ from it.
  std::optional<Frame> owned;
  // The three cases here are exactly those in which the code below changes rows or columns, so
  // each later use of `*owned` relies on this condition covering it.
  if (!spec.spec.filter.empty() || spec.spec.timeseries || spec.spec.pk == "auto") owned = **shared;
  if (owned && !spec.spec.filter.empty()) apply_row_filter(*owned, spec.spec.filter);
  // The edges see the rows the nodes saw.
  if (spec.spec.timeseries) (void)screen_timeseries_rows(*owned, *spec.spec.timeseries);
  const std::string& type = spec.node_type;
  PreparedFkSpec out;
  out.key = key_column_of(spec);
  // Numbered after the filtering above, so the kept rows run 1, 2, 3 without gaps. Numbering first
  // would give the edges other source ids whenever a row is dropped.
  if (spec.spec.pk == "auto") append_auto_key(*owned, out.key, 1);
  const Frame& frame = owned ? *owned : **shared;
  for (const auto& [connection, edge] : edges) {
    const bool is_parent = parent_connection && connection == *parent_connection;
    // A missing column costs this edge alone; the loop carries on with the others.
    if (!frame.position(edge.fk)) {
      out.errors.push_back(is_parent
                               ? fmt::format("[{}] parent_fk column '{}' not found in the source CSV", type, edge.fk)
                               : fmt::format("[{}] FK column '{}' not found for edge {}", type, edge.fk, connection));
      continue;
    }
    if (!frame.position(out.key)) {
      out.errors.push_back(fmt::format("[{}] pk column '{}' not found for edge {}", type, out.key, connection));
      continue;
    }
    auto plan = fk_property_plan(connection, type, edge, out.key);
    if (!plan.ok()) {
      out.errors.push_back(plan.message());
      continue;
    }
    // Types the input itself knows fill in for properties without a declared one, and a declared
    // type is never replaced. Columns with either of the two excluded codes stay undeclared.
    for (const auto& [column, code] : known)
      if (ordered_find(plan->types, column) == nullptr && code != 6 && code != 8)
        ordered_put(plan->types, column, std::string(type_code_word(code)));
    apply_key_overrides(*plan, keyed, type, edge.target);
    std::vector<TypingWarning> warnings;
    // No settled kinds are passed because the frame already holds the whole input, so scanning its
    // cells gives one answer for the full column.
    auto table = build_fk_edge_table(frame, out.key, edge, *plan, nullptr, warnings);
    if (!table.ok()) {
      out.errors.push_back(
          fmt::format("[{}] failed to build edge DataFrame for {}: {}", type, connection, table.message()));
      continue;
    }
    if (!*table) continue;
    auto grouped =
        group_typing_warnings(std::move(warnings), fmt::format("fk_edge '{}' (node '{}')", connection, type));
    for (auto& a : grouped) out.advisories.push_back(std::move(a));
    for (const auto& p : (*table)->lacking)
      out.errors.push_back(fmt::format(
          "[{}] fk_edge {}: property column '{}' not found in the source CSV — the edge is built without it", type,
          connection, p));
    out.batches.push_back(PreparedEdgeBatch{connection, edge.target, (*table)->target_column,
                                            std::move((*table)->table), is_parent, edge.on_missing_endpoint});
  }
  return out;
}

// Kept over a whole edge, chunks included, so that many unmatched rows give one advisory with a
// single example.
struct ParentMisses {
  std::uint64_t count = 0;
  std::optional<Value> first;
};

mutation::ColumnFrame resolve_parent_keys(const DirGraph& g, mutation::ColumnFrame batch, const EdgeNames& names,
                                          ParentMisses& misses) {
  std::vector<std::size_t> kept;
  const std::size_t rows = batch.row_count();
  for (std::size_t r = 0; r < rows; ++r) {
    const Value* id = id_cell(batch, names.target_column, r);
    // Unlike filter_missing_endpoints, this looks at no mode: a row naming an unknown parent is
    // dropped whatever the policy says, so a parent link never leads to a stub. Null ids stay in
    // for the writer.
    if (id == nullptr || id->is_null() || indexes::lookup_node_by_id(g, names.target_type, *id)) {
      kept.push_back(r);
      continue;
    }
    ++misses.count;
    if (!misses.first) misses.first = *id;
  }
  if (kept.size() == rows) return batch;
  return keep_rows(batch, kept);
}

Advisory parent_unresolved(const CollectedSpec& spec, const std::string& connection, const ParentMisses& misses) {
  // Chooses the parent in the same order as parent_link_type, so the message names the type the
  // link was actually aimed at.
  const std::string parent = spec.spec.parent ? *spec.spec.parent : spec.parent_type.value_or("");
  return Advisory{
      fmt::format("[{}] parent_fk '{}' matched no '{}' pk for {} row(s) (e.g. {}); those rows get no {} edge and no "
                  "stub parent. parent_fk must hold the parent's pk — declare an fk_edges entry to '{}' to link by "
                  "another column.",
                  spec.node_type, *spec.spec.parent_fk, parent, misses.count,
                  misses.first ? format_value(*misses.first, "%Y-%m-%dT%H:%M:%S") : std::string(), connection, parent),
      "parent_unresolved", DiagnosticGroup::Stubs};
}

// One prepared batch through its filter and the writer.
MessageOr<void> write_prepared(DirGraph& g, const CollectedSpec& spec, const std::string& key, PreparedEdgeBatch batch,
                               const EndpointPolicy& policy, BuildReport& report, ParentMisses* misses,
                               DroppedEndpoints* dropped) {
  EdgeNames names{batch.connection, spec.node_type, key, batch.target, batch.target_column};
  mutation::ColumnFrame table;
  // `misses` must be set for a parent link and `dropped` for other edges; each is used in its own
  // branch alone. The one failure returned comes from the "error" mode of the filter, as write
  // failures go to the report.
  if (batch.parent_link) {
    table = resolve_parent_keys(g, std::move(batch.table), names, *misses);
  } else {
    auto filtered = filter_missing_endpoints(g, policy, batch.mode, std::move(batch.table), names, *dropped);
    if (!filtered.ok()) return std::move(filtered).failure();
    table = std::move(*filtered);
  }
  // Added up because one connection type can be written by several specs and, for streamed inputs,
  // by several chunks.
  report.edge_rows_by_type[batch.connection] += write_edge_rows(g, table, names, false, report);
  return {};
}

// A streamed node input: the edges are built chunk by chunk.
MessageOr<void> build_streamed_fk_edges(DirGraph& g, const CollectedSpec& spec, BuildContext& ctx,
                                        const EndpointPolicy& policy, BuildReport& report, const KeyedTypes& keyed) {
  std::optional<std::string> parent_connection;
  const OrderedMap<FkEdge> edges = fk_edge_map(spec, parent_connection);
  if (edges.empty()) return {};
  const std::string& type = spec.node_type;
  auto input = ctx.inputs.lookup(*spec.input);
  if (!input.ok()) return fail_text(fmt::format("[{}] {}", type, input.message()));
  const std::string key = key_column_of(spec);
  const bool auto_key = spec.spec.pk == "auto";
  const KnownTypes known = known_column_types(**input);
  // Runs parallel to `edges`. A failed plan leaves an empty slot instead of being removed, so that
  // index i means the same edge in the plans, warnings and drop counts.
  std::vector<std::optional<PropertyPlan>> plans;
  for (const auto& [connection, edge] : edges) {
    auto plan = fk_property_plan(connection, type, edge, key);
    if (!plan.ok()) {
      report.errors.push_back(plan.message());
      plans.emplace_back();
      continue;
    }
    for (const auto& [column, code] : known)
      if (ordered_find(plan->types, column) == nullptr && code != 6 && code != 8)
        ordered_put(plan->types, column, std::string(type_code_word(code)));
    apply_key_overrides(*plan, keyed, type, edge.target);
    plans.push_back(std::move(*plan));
  }
  // Key kinds from node building when it settled every key column; else a
  // pass over the input. Undeclared properties are typed over the input too.
  KeyKinds kinds;
  {
    // The kinds are shared through the context, so they are copied under the lock and the long
    // reads below run without holding it.
    std::lock_guard lock(ctx.key_kinds_mu);
    auto it = ctx.key_kinds.find(*spec.input);
    if (it != ctx.key_kinds.end()) kinds = it->second;
  }
  std::vector<std::string> key_columns = node_key_columns(spec, key);
  // An automatic key is not a column of the input; append_auto_key makes it later, so there is
  // nothing to look for in this pass.
  if (auto_key) std::erase(key_columns, key);
  bool need_keys = false;
  for (const auto& c : key_columns)
    if (!kinds.contains(c)) need_keys = true;
  OrderedMap<TypeFlags> observed;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!plans[i]) continue;
    // A column without a type is observed once, even when several edges carry it.
    for (const auto& p : plans[i]->properties)
      if (ordered_find(plans[i]->types, p) == nullptr && ordered_find(observed, p) == nullptr)
        observed.emplace_back(p, TypeFlags{});
  }
  const std::size_t chunk = node_chunk_size();
  if (need_keys || !observed.empty()) {
    auto reader = open_chunks(**input, chunk);
    if (!reader.ok()) return fail_text(fmt::format("[{}] {}", type, reader.message()));
    std::map<std::string, bool> not_integral;
    std::size_t chunks = 0;
    while (true) {
      auto next = reader->next();
      if (!next.ok()) return fail_text(fmt::format("[{}] {}", type, next.message()));
      if (!*next) break;
      ++chunks;
      Frame& frame = **next;
      // Filters as the loading pass does, so cells in rows that will not be loaded cannot sway the
      // types.
      if (!spec.spec.filter.empty()) apply_row_filter(frame, spec.spec.filter);
      for (auto& [column, flags] : observed) {
        const auto pos = frame.position(column);
        if (!pos) continue;
        for (const auto& row : frame.rows)
          if (!row[*pos].empty()) observe_cell(flags, row[*pos]);
      }
      for (const auto& column : key_columns) {
        const auto pos = frame.position(column);
        if (!pos) continue;
        bool& flag = not_integral[column];
        // One odd cell anywhere decides for the whole input. With "1" and "2" in the first chunk
        // and "A7" in the second, the column is text in both; judged per chunk, the first would
        // have written integer ids and the second text.
        for (const auto& row : frame.rows)
          if (!flag && !row[*pos].empty() && !cell_is_integral(row[*pos])) flag = true;
      }
    }
    // Kinds settled during node building stay as they are; this pass only fills the gaps.
    for (const auto& [column, flag] : not_integral)
      if (!kinds.contains(column)) kinds[column] = flag ? 3 : 1;
    std::vector<std::string> inferred;
    for (const auto& [column, flags] : observed) {
      inferred.push_back(column);
      for (std::size_t i = 0; i < edges.size(); ++i)
        if (plans[i] && ordered_find(plans[i]->types, column) == nullptr)
          ordered_put(plans[i]->types, column, type_verdict(flags));
    }
    // With a single chunk the second read costs little, so nothing is said. A pass made just for
    // key kinds stays quiet too, since declaring property types would not avoid it.
    if (chunks > 1 && !inferred.empty())
      push_advisory(report,
                    Advisory{fmt::format("fk_edge properties (node '{}'): {} column(s) have no declared type ({}), so "
                                         "the loader read the input twice — once to infer them over every row, once "
                                         "to load. Declaring them keeps the type stable and skips the extra pass.",
                                         type, inferred.size(), fmt::join(inferred, ", ")),
                             "undeclared_types_extra_read", DiagnosticGroup::Cosmetic});
  }
  // The typing pass ran its reader to the end, so loading opens a new one from the start.
  auto reader = open_chunks(**input, chunk);
  if (!reader.ok()) return fail_text(fmt::format("[{}] {}", type, reader.message()));
  // Kept per edge outside the chunk loop, so that a missing column is reported once and warnings
  // and drop counts cover the full input.
  std::vector<bool> reported(edges.size(), false);
  std::vector<std::vector<TypingWarning>> warnings(edges.size());
  std::vector<DroppedEndpoints> dropped(edges.size());
  ParentMisses misses;
  std::uint64_t next_key = 1;
  while (true) {
    auto next = reader->next();
    if (!next.ok()) return fail_text(fmt::format("[{}] {}", type, next.message()));
    if (!*next) break;
    Frame& frame = **next;
    if (!spec.spec.filter.empty()) apply_row_filter(frame, spec.spec.filter);
    if (frame.rows.empty()) continue;
    if (auto_key) {
      // Numbers run on across chunks, counting filtered rows: chunks that keep 3 and 2 rows get 1
      // to 3 and 4 to 5. Starting again at 1 in each chunk would tie later rows to the nodes of
      // earlier ones.
      append_auto_key(frame, key, next_key);
      next_key += frame.rows.size();
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (!plans[i]) continue;
      const auto& [connection, edge] = edges[i];
      const bool is_parent = parent_connection && connection == *parent_connection;
      if (!frame.position(key) || !frame.position(edge.fk)) {
        if (!reported[i])
          report.errors.push_back(
              !frame.position(key)
                  ? fmt::format("[{}] pk column '{}' not found for edge {}", type, key, connection)
                  : (is_parent ? fmt::format("[{}] parent_fk column '{}' not found in the source CSV", type, edge.fk)
                               : fmt::format("[{}] FK column '{}' not found for edge {}", type, edge.fk, connection)));
        reported[i] = true;
        continue;
      }
      // Passing the settled kinds keeps the id columns of the same kind in each chunk, whatever
      // cells the chunk happens to hold.
      auto table = build_fk_edge_table(frame, key, edge, *plans[i], &kinds, warnings[i]);
      if (!table.ok()) {
        report.errors.push_back(
            fmt::format("[{}] failed to build edge DataFrame for {}: {}", type, connection, table.message()));
        continue;
      }
      if (!*table) continue;
      PreparedEdgeBatch batch{connection,
                              edge.target,
                              (*table)->target_column,
                              std::move((*table)->table),
                              is_parent,
                              edge.on_missing_endpoint};
      // Written before the next chunk is read, so one chunk of rows is held at a time. A failure
      // here comes from the "error" mode and ends the read; chunks already written stay in the
      // graph.
      auto written = write_prepared(g, spec, key, std::move(batch), policy, report, &misses, &dropped[i]);
      if (!written.ok()) return written;
    }
  }
  // Summaries wait until the last chunk, when the counts are final.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& connection = edges[i].first;
    push_advisories(report, group_typing_warnings(std::move(warnings[i]),
                                                  fmt::format("fk_edge '{}' (node '{}')", connection, type)));
    push_advisories(report, endpoints_dropped_advisories(dropped[i], connection, type));
    if (parent_connection && connection == *parent_connection && misses.count > 0)
      push_advisory(report, parent_unresolved(spec, connection, misses));
  }
  return {};
}

}  // namespace

MessageOr<void> load_edges(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildContext& ctx,
                           const EndpointPolicy& policy, BuildReport& report, bool profile) {
  const std::uint64_t t0 = now_ns();
  for (const auto& spec : specs) {
    const ParentLink link = parent_link_type(spec);
    if (link.kind != ParentLink::Kind::Blocked) continue;
    push_advisory(report,
                  Advisory{fmt::format("[{}] parent_fk '{}' writes no edge: '{}' has pk \"auto\", so its ids are row "
                                       "numbers no column value names. Declare an fk_edges entry to '{}' on a column "
                                       "holding those row numbers, or drop parent_fk.",
                                       spec.node_type, *spec.spec.parent_fk, link.parent_type, link.parent_type),
                           "parent_fk_auto_pk", DiagnosticGroup::DataShape});
  }
  std::vector<const CollectedSpec*> streaming, in_memory;
  // The lists hold pointers into `specs`, which stays unchanged for the length of this call.
  for (const auto& spec : specs) (should_stream_node_input(spec, ctx.inputs) ? streaming : in_memory).push_back(&spec);
  // Taken once, before edges are written, so the key kinds reflect the nodes as built and all
  // workers read the same fixed sets.
  const KeyedTypes keyed{string_keyed_types(g), integer_keyed_types(g)};
  // One slot per spec lets each worker store its result without a lock.
  std::vector<std::optional<PreparedFkSpec>> prepared(in_memory.size());
  tessel::for_each_index(in_memory.size(),
                         [&](std::size_t i) { prepared[i] = prepare_fk_edges(*in_memory[i], ctx, keyed); });
  // Graph and report are changed from this one thread, in spec order, so the outcome does not
  // depend on which worker finished first. Endpoints are looked up here, against the graph as it
  // stands at that moment, not during preparation.
  for (std::size_t i = 0; i < in_memory.size(); ++i) {
    if (!prepared[i]) continue;
    PreparedFkSpec& p = *prepared[i];
    for (auto& e : p.errors) report.errors.push_back(std::move(e));
    push_advisories(report, std::move(p.advisories));
    for (auto& batch : p.batches) {
      ParentMisses misses;
      DroppedEndpoints dropped;
      // Copied out first, because the batch is moved into write_prepared and must not be read
      // afterwards.
      const std::string connection = batch.connection;
      const bool parent = batch.parent_link;
      auto written = write_prepared(g, *in_memory[i], p.key, std::move(batch), policy, report, &misses, &dropped);
      if (!written.ok()) return written;
      if (parent && misses.count > 0) push_advisory(report, parent_unresolved(*in_memory[i], connection, misses));
      push_advisories(report, endpoints_dropped_advisories(dropped, connection, in_memory[i]->node_type));
    }
  }
  for (const CollectedSpec* spec : streaming) {
    auto built = build_streamed_fk_edges(g, *spec, ctx, policy, report, keyed);
    if (!built.ok()) {
      // The message text decides: the "error" mode stops the build, while other failures of a
      // streamed input, such as a read error, are recorded and the next spec is tried.
      if (built.message().starts_with("on_missing_endpoint 'error': ")) return built;
      report.errors.push_back(built.message());
    }
  }
  if (profile) std::cerr << fmt::format("  load_fk_edges: {} ms\n", elapsed_ms(t0));
  const std::uint64_t t4 = now_ns();
  // An unset or non-numeric variable gives 100000.
  const std::size_t chunk = env_number("TESSEL_BLUEPRINT_JUNCTION_CHUNK_SIZE", 100000);
  // Junction edges come after the foreign-key edges of all specs, and a failure in one ends the
  // phase at once.
  for (const auto& spec : specs) {
    for (const auto& [connection, edge] : spec.spec.connections.junction_edges) {
      auto built = build_junction_edge(g, spec, connection, edge, ctx, chunk, policy, report);
      if (!built.ok()) return built;
    }
  }
  if (profile) std::cerr << fmt::format("  load_junction_edges: {} ms\n", elapsed_ms(t4));
  return {};
}

}  // namespace tessel::blueprint
