/*
 * Writes the nodes and connections described by a JSON document into a graph. from_records checks
 * the top level and picks the missing-endpoint mode, then build walks the entries, turns the
 * records of each into a column table through records_table and hands it to the bulk writers.
 * Nodes go in before connections because endpoint lookups search the graph itself, and labels are
 * set last. Counts, type names and warnings gather in one RecordsReport passed along by reference.
 * The first failure ends the run with a message.
 */
#include "graph/io/blueprint/records_build.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "datatypes/data_frame.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/indexes/id_index.h"
#include "graph/io/blueprint/build_pipeline.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::blueprint {
namespace {

using nlohmann::json;

// Vivify hands connection rows to the bulk writer without checking endpoints. Drop leaves out rows
// with a null or unknown endpoint and counts them, and Error fails on the first such row.
enum class RecordsMode : std::uint8_t { Vivify, Drop, Error };

// Stops at the first unknown key. If nearest_name finds a similar accepted name, the message
// suggests it; otherwise it lists the accepted keys in the order given.
MessageOr<void> check_known_keys(const json& object, const std::vector<std::string>& accepted,
                                 const std::string& context) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    if (auto near = nearest_name(key, accepted))
      return fail_text(fmt::format("{}: unknown key '{}'. Did you mean '{}'?", context, key, *near));
    std::string list;
    for (const auto& a : accepted) list += (list.empty() ? "'" : ", '") + a + "'";
    return fail_text(fmt::format("{}: unknown key '{}'. Accepted keys: {}.", context, key, list));
  }
  return {};
}

MessageOr<std::string> required_string(const json& entry, const char* key, const std::string& context) {
  // The order of the tests matters: operator[] on a const object requires the key to exist.
  // Testing for an object here lets callers pass an entry of any JSON type and still get a proper
  // message. An empty string is accepted.
  if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
    return fail_text(fmt::format("{}: missing required string field '{}'", context, key));
  return entry[key].get<std::string>();
}

void push(RecordsReport& report, Advisory a) {
  // The message is copied before the advisory is moved away on the next line; swapping the two
  // would read a moved-from string. Both lists grow together, so equal positions describe the same
  // warning.
  report.warnings.push_back(a.message);
  report.advisories.push_back(std::move(a));
}

void push_warnings(RecordsReport& report, const std::vector<mutation::WarningRecord>& records) {
  for (const auto& r : records) push(report, Advisory{r.message, r.code, group_of_code(r.code)});
}

// Columns in order of first appearance (the leading ones first) and one row
// of values per record.
MessageOr<mutation::ColumnFrame> records_table(const json& records, std::vector<std::string> columns) {
  // The full set of columns is collected before any row is built, so each row has the same width.
  // With "id" leading, the records {"id":1,"b":2} and {"a":3,"id":2} give the columns id, b, a.
  // Keys within one record come in the JSON object's sorted order.
  for (const auto& record : records) {
    if (!record.is_object()) return fail_text("every record must be a JSON object");
    for (const auto& [key, value] : record.items())
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
  }
  std::vector<std::vector<Value>> rows;
  for (const auto& record : records) {
    std::vector<Value> row;
    // A key that a record lacks becomes a default Value, which keeps the row aligned with the
    // columns.
    for (const auto& c : columns) row.push_back(record.contains(c) ? value_coerce_from_json(record[c]) : Value());
    rows.push_back(std::move(row));
  }
  auto frame = frame_from_rows(columns, std::move(rows));
  if (!frame.ok()) return fail_text(frame.message());
  mutation::ColumnFrame out;
  for (std::size_t c = 0; c < frame->columns.size(); ++c) {
    const auto& column = frame->columns[c];
    // The cast carries the kind over by number, so the two kind enumerations must keep the same
    // values in the same order.
    mutation::FrameColumn fc{column.name, static_cast<mutation::ColumnKind>(column.data.kind()), {}};
    for (std::size_t r = 0; r < column.data.size(); ++r)
      fc.cells.push_back(frame_cell_value(column.data, r).value_or(Value()));
    out.columns.push_back(std::move(fc));
  }
  return out;
}

// Entries are checked and written one at a time, so a failure in a later entry leaves the writes
// of earlier ones in g. from_records decides whether g is the caller's graph or a copy. The report
// is likewise filled as the work proceeds.
MessageOr<void> build(DirGraph& g, const json& doc, RecordsMode mode, RecordsReport& report) {
  // Labels wait here until the connections are written, so that nodes of the type added by that
  // step receive them too.
  std::vector<std::pair<std::string, std::vector<std::string>>> labels;
  if (doc.contains("nodes")) {
    const json& nodes = doc["nodes"];
    if (!nodes.is_array()) return fail_text("from_records: 'nodes' must be an array");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const json& entry = nodes[i];
      const std::string context = fmt::format("from_records: nodes[{}]", i);
      // An entry that is not an object skips the key check and is refused by required_string just
      // below.
      if (entry.is_object()) {
        auto known = check_known_keys(
            entry, {"type", "id_field", "title_field", "labels", "conflict_handling", "records"}, context);
        if (!known.ok()) return known;
      }
      auto type = required_string(entry, "type", context);
      if (!type.ok()) return std::move(type).failure();
      auto id_field = required_string(entry, "id_field", context);
      if (!id_field.ok()) return std::move(id_field).failure();
      // These two are optional: a value that is not a string is treated as if the key were absent.
      // Labels are stricter, and only null counts as absent there.
      std::optional<std::string> title, conflict;
      if (entry.contains("title_field") && entry["title_field"].is_string())
        title = entry["title_field"].get<std::string>();
      if (entry.contains("conflict_handling") && entry["conflict_handling"].is_string())
        conflict = entry["conflict_handling"].get<std::string>();
      std::optional<std::vector<std::string>> entry_labels;
      if (entry.contains("labels") && !entry["labels"].is_null()) {
        const json& l = entry["labels"];
        // Each element is tested before the conversion below, because get would throw on an
        // element that is not a string.
        const bool ok = l.is_array() && std::all_of(l.begin(), l.end(), [](const json& x) { return x.is_string(); });
        if (!ok) return fail_text(fmt::format("{}: 'labels' must be an array of strings", context));
        entry_labels = l.get<std::vector<std::string>>();
      }
      if (!entry.contains("records") || !entry["records"].is_array())
        return fail_text(fmt::format("{}: 'records' must be an array", context));
      const json& records = entry["records"];
      // An empty array writes nothing and does not add the type to the report, but labels given
      // with it are still recorded and reach nodes of that type already in the graph.
      if (!records.empty()) {
        // Naming the id field as the leading column guarantees that the column exists even if no
        // record carries it.
        auto table = records_table(records, {*id_field});
        if (!table.ok()) return fail_text(records_node_entry_error(i, table.message()));
        mutation::NodeLoadSpec spec{*type, *id_field, title, conflict, {}};
        auto written = mutation::add_nodes_batch(g, std::move(*table), spec);
        if (!written.ok()) return fail_text(records_node_entry_error(i, bulk_error_text(written.error())));
        report.nodes_written += written->nodes_created + written->nodes_updated;
        report.node_types.push_back(*type);
        push_warnings(report, written->warnings);
      }
      if (entry_labels) labels.emplace_back(*type, std::move(*entry_labels));
    }
  }
  if (doc.contains("connections")) {
    const json& connections = doc["connections"];
    if (!connections.is_array()) return fail_text("from_records: 'connections' must be an array");
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const json& entry = connections[i];
      const std::string context = fmt::format("from_records: connections[{}]", i);
      if (entry.is_object()) {
        auto known = check_known_keys(entry,
                                      {"type", "source_type", "source_id_field", "target_type", "target_type_column",
                                       "target_id_field", "records"},
                                      context);
        if (!known.ok()) return known;
      }
      auto type = required_string(entry, "type", context);
      if (!type.ok()) return std::move(type).failure();
      auto source_type = required_string(entry, "source_type", context);
      if (!source_type.ok()) return std::move(source_type).failure();
      auto source_field = required_string(entry, "source_id_field", context);
      if (!source_field.ok()) return std::move(source_field).failure();
      // A single string and an array of strings both end up as this list, so the steps below treat
      // one target type as a list of one. Its order matters, since the first type is the fallback
      // and is also searched first.
      std::vector<std::string> targets;
      if (entry.contains("target_type") && entry["target_type"].is_string()) {
        targets.push_back(entry["target_type"].get<std::string>());
      } else if (entry.contains("target_type") && entry["target_type"].is_array()) {
        for (const auto& t : entry["target_type"]) {
          if (!t.is_string())
            return fail_text(fmt::format("{}: 'target_type' must be a string or an array of strings", context));
          targets.push_back(t.get<std::string>());
        }
        if (targets.empty()) return fail_text(fmt::format("{}: 'target_type' names no node type", context));
      } else {
        return fail_text(fmt::format("{}: missing required string field 'target_type'", context));
      }
      auto target_field = required_string(entry, "target_id_field", context);
      if (!target_field.ok()) return std::move(target_field).failure();
      std::optional<std::string> type_column;
      if (entry.contains("target_type_column") && entry["target_type_column"].is_string())
        type_column = entry["target_type_column"].get<std::string>();
      if (!entry.contains("records") || !entry["records"].is_array())
        return fail_text(fmt::format("{}: 'records' must be an array", context));
      const json& records = entry["records"];
      // Skips the rest of the entry, including the line that adds its type to the report.
      if (records.empty()) continue;
      // One group per target type, at the same index as in targets, because the bulk writer takes
      // a single target type per call.
      std::vector<json> groups(targets.size(), json::array());
      for (const auto& record : records) {
        // Index 0 is the fallback when no rule below picks another type.
        std::size_t chosen = 0;
        // With a type column the record must name its own target, and a name outside the declared
        // list is an error. The graph is not consulted in this case.
        if (type_column) {
          if (!record.is_object() || !record.contains(*type_column) || !record[*type_column].is_string())
            return fail_text(
                fmt::format("{}: record has no string '{}' — 'target_type_column' names the field "
                            "holding each record's target type",
                            context, *type_column));
          const std::string named = record[*type_column].get<std::string>();
          const auto it = std::find(targets.begin(), targets.end(), named);
          if (it == targets.end())
            return fail_text(fmt::format("{}: record names target type '{}', which is not in 'target_type' ({})",
                                         context, named, fmt::join(targets, ", ")));
          chosen = static_cast<std::size_t>(it - targets.begin());
        } else if (targets.size() > 1 && record.is_object() && record.contains(*target_field)) {
          const Value id = value_coerce_from_json(record[*target_field]);
          for (std::size_t t = 0; t < targets.size(); ++t) {
            if (!id.is_null() && indexes::lookup_node_by_id(g, targets[t], id)) {
              chosen = t;
              break;
            }
          }
        }
        groups[chosen].push_back(record);
      }
      for (std::size_t t = 0; t < targets.size(); ++t) {
        if (groups[t].empty()) continue;
        // Both id fields lead the column list, so they exist in the table whatever the records
        // contain. The position lookup further down is dereferenced without a test because of
        // this.
        auto table = records_table(groups[t], {*source_field, *target_field});
        if (!table.ok()) return fail_text(records_connection_entry_error(i, table.message()));
        // Endpoints are checked against the graph as it stands now, including nodes written above
        // and by earlier connection entries.
        if (mode != RecordsMode::Vivify) {
          std::vector<std::size_t> kept;
          for (std::size_t r = 0; r < table->row_count(); ++r) {
            bool ok = true;
            // Side 0 is the source and side 1 the target. The loop ends once a side fails, so a
            // row with two bad endpoints is counted once, and in Error mode the message is about
            // the source.
            for (int side = 0; side < 2 && ok; ++side) {
              const std::string& node_type = side == 0 ? *source_type : targets[t];
              const std::string& field = side == 0 ? *source_field : *target_field;
              const char* side_word = side == 0 ? "source" : "target";
              const Value* id = table->cell(*table->position(field), r);
              if (id == nullptr || id->is_null()) {
                if (mode == RecordsMode::Error)
                  return fail_text(
                      fmt::format("from_records: connections[{}].records[{}]: {} endpoint id field '{}' is "
                                  "null",
                                  i, r, side_word, field));
                // Only Drop gets here, since Error has returned above; the row is then counted as
                // skipped.
                ok = false;
              } else if (!indexes::lookup_node_by_id(g, node_type, *id)) {
                if (mode == RecordsMode::Error)
                  return fail_text(
                      fmt::format("from_records: connections[{}].records[{}]: {} endpoint {}({}) does "
                                  "not exist",
                                  i, r, side_word, node_type, format_value(*id, "%Y-%m-%dT%H:%M:%S")));
                ok = false;
              }
            }
            if (ok)
              kept.push_back(r);
            else
              ++report.connections_skipped;
          }
          // The table is rebuilt only if rows were dropped. Each column keeps the cells at the
          // kept positions: with kept 0 and 2 out of three rows, cells 0 and 2 move up to 0 and 1.
          // Columns are cut by the same list, so rows stay aligned, and a column shorter than the
          // table is padded with default values.
          if (kept.size() != table->row_count()) {
            for (auto& column : table->columns) {
              std::vector<Value> cells;
              for (std::size_t r : kept) cells.push_back(r < column.cells.size() ? column.cells[r] : Value());
              column.cells = std::move(cells);
            }
          }
          // Nothing is left to write for this target type, but the remaining groups still have to
          // be handled.
          if (kept.empty()) continue;
        }
        mutation::ConnectionLoadSpec spec;
        spec.connection_type = *type;
        spec.source_type = *source_type;
        spec.source_id_field = *source_field;
        spec.target_type = targets[t];
        spec.target_id_field = *target_field;
        auto written = mutation::add_connections_batch(g, *table, spec);
        if (!written.ok()) return fail_text(records_connection_entry_error(i, bulk_error_text(written.error())));
        report.connections_created += written->connections_created;
        push_warnings(report, written->warnings);
      }
      // Added once per entry with records, however many target groups were written, and also when
      // Drop removed each row.
      report.connection_types.push_back(*type);
    }
  }
  // Labels apply to each node the type index holds for the type, not only to those in this
  // document. Two entries with the same type each apply their own list.
  for (const auto& [type, names] : labels) {
    const auto nodes = g.type_index.nodes_of_type(type);
    // A type without nodes is passed over before its label names are interned.
    if (!nodes || nodes->empty()) continue;
    // The positions are copied out once, and the same list then serves each label name while the
    // graph is being changed.
    const std::vector<std::uint32_t> members = nodes->to_vector();
    for (const auto& name : names) {
      auto key = intern_name(g.interner, name);
      if (!key.ok())
        return fail_text(fmt::format("from_records: node '{}': labels: {}", type, bulk_error_text(key.error())));
      set_node_labels(g, members, *key);
    }
  }
  return {};
}

}  // namespace

// Adds the location before the message, so position 2 gives "from_records: nodes[2]: ..." in the
// same form as the context string used in build.
std::string records_node_entry_error(std::size_t position, std::string message) {
  const std::string prefix = fmt::format("from_records: nodes[{}]", position);
  return fmt::format("{}: {}", prefix, message);
}

std::string records_connection_entry_error(std::size_t position, std::string message) {
  const std::string prefix = fmt::format("from_records: connections[{}]", position);
  return fmt::format("{}: {}", prefix, message);
}

MessageOr<RecordsReport> from_records(SharedDirGraph& graph, const json& doc) {
  // Declared before the collector, which refers to it, so it also outlives the collector. The
  // collector must stay in scope while build runs; its messages join the report at the end.
  std::vector<std::string> duplicates;
  indexes::ScopedWarningCollector collector(duplicates);
  if (!doc.is_object()) return fail_text("from_records: top-level JSON must be an object");
  auto known = check_known_keys(doc, {"nodes", "connections", "on_missing_endpoint"}, "from_records");
  if (!known.ok()) return std::move(known).failure();
  // Vivify applies when the key is absent. A key that is present must be one of the three words
  // exactly, and null is refused.
  RecordsMode mode = RecordsMode::Vivify;
  if (doc.contains("on_missing_endpoint")) {
    const json& m = doc["on_missing_endpoint"];
    if (!m.is_string()) return fail_text("from_records: 'on_missing_endpoint' must be 'vivify', 'drop', or 'error'");
    const std::string word = m.get<std::string>();
    if (word == "vivify")
      mode = RecordsMode::Vivify;
    else if (word == "drop")
      mode = RecordsMode::Drop;
    else if (word == "error")
      mode = RecordsMode::Error;
    else
      return fail_text(fmt::format(
          "from_records: unknown on_missing_endpoint mode '{}'; expected 'vivify', 'drop', or 'error'", word));
  }
  RecordsReport report;
  if (mode == RecordsMode::Error) {
    // The build runs on a second handle, and the caller's graph is replaced only after success, so
    // a missing endpoint found late leaves the caller's handle as it was. This depends on
    // dir_graph_make_mut giving a shared handle a graph of its own before it is changed.
    SharedDirGraph copy = graph;
    auto built = build(dir_graph_make_mut(copy), doc, mode, report);
    if (!built.ok()) return std::move(built).failure();
    graph = std::move(copy);
  } else {
    // The other two modes write through the caller's handle directly, so entries written before a
    // failure remain in the graph.
    auto built = build(dir_graph_make_mut(graph), doc, mode, report);
    if (!built.ok()) return std::move(built).failure();
  }
  // Duplicate-id messages come after the warnings of the bulk writers in the report. When the
  // build fails they are dropped together with the report.
  for (const auto& message : duplicates) push(report, Advisory{message, "duplicate_id", DiagnosticGroup::DataQuality});
  return report;
}

}  // namespace tessel::blueprint
