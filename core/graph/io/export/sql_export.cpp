#include "graph/io/export/sql_export.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_text.h"
#include "graph/fluent/selection.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

std::string sql_fold_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Hands out names that differ from every earlier one without ASCII case:
// the first "t" stays "t", a later "T" becomes "T_2".
class SqlNameSpace {
 public:
  std::string take(const std::string& base) {
    std::string name = base;
    for (int n = 2; taken_.contains(sql_fold_ascii(name)); ++n) name = base + "_" + std::to_string(n);
    taken_.insert(sql_fold_ascii(name));
    return name;
  }

 private:
  absl::flat_hash_set<std::string> taken_;
};

// The text between two `quote` characters, each one inside doubled: "..."
// names a table, column or index, '...' is a string literal.
std::string sql_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string sql_identifier(std::string_view name) { return sql_quoted(name, '"'); }
std::string sql_text_literal(std::string_view text) { return sql_quoted(text, '\''); }

SqlColumnKind fold_kind(SqlColumnKind kind, const Value& value) {
  switch (value.tag()) {
    case ValueTag::Null: return kind;
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Boolean:
    case ValueTag::NodeRef: return kind == SqlColumnKind::None ? SqlColumnKind::Integer : kind;
    case ValueTag::Float64:
      return kind == SqlColumnKind::None || kind == SqlColumnKind::Integer ? SqlColumnKind::Real : kind;
    default: return SqlColumnKind::Text;
  }
}

const char* sql_type_word(SqlColumnKind kind) {
  switch (kind) {
    case SqlColumnKind::Integer: return "INTEGER";
    case SqlColumnKind::Real: return "REAL";
    default: return "TEXT";
  }
}

// One table block; `names` holds the table and index names of the script.
void write_sql_table(std::string& out, const std::string& table, const SqlTable& rows,
                     const std::vector<std::string>& index_columns, SqlNameSpace& names) {
  SqlNameSpace column_names;
  std::vector<std::string> columns;
  for (const auto& c : rows.columns) columns.push_back(column_names.take(c));
  const std::string quoted_table = sql_identifier(table);
  out += "CREATE TABLE " + quoted_table + " (\n";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ",\n";
    out += "  " + sql_identifier(columns[i]) + " " + sql_type_word(rows.kinds[i]);
  }
  out += "\n);\n";
  std::string head = "INSERT INTO " + quoted_table + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + sql_identifier(columns[i]);
  head += ") VALUES (";
  for (const auto& row : rows.rows) {
    out += head;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      out += sql_literal(row[i]);
    }
    out += ");\n";
  }
  for (const auto& column : index_columns) {
    const std::string index = names.take("idx_" + table + "_" + column);
    out += "CREATE INDEX " + sql_identifier(index) + " ON " + quoted_table + " (" + sql_identifier(column) + ");\n";
  }
  out += "\n";
}

std::string sql_name_of(const DirGraph& g, InternedKey key) {
  const std::string* name = g.interner->find(key);
  return name ? *name : std::string();
}

std::string sql_id_text(const DirGraph& g, NodeIndex n) {
  return value_to_text(storage::backend_node_id(g.backend, n).value_or(Value::null()));
}

// The node's fields without id and title; "type" only when the node stores one.
std::map<std::string, Value> sql_node_fields(const cypher::exec::DirGraphReader& reader, NodeIndex n) {
  std::map<std::string, Value> out;
  auto view = reader.gather_node_view(n);
  if (!view) return out;
  const NodeValue node = cypher::exec::build_node_value(*view);
  if (node.properties) {
    for (const auto& [name, value] : node.properties->entries)
      if (name != "id" && name != "title" && name != "type") out.emplace(name, value);
  }
  for (const auto& [name, value] : view->stored) {
    if (name == "type") {
      out["type"] = Value(value_to_text(value));
      break;
    }
  }
  return out;
}

bool is_sql_provenance(std::string_view name) {
  return name == "updated_at" || name == "git_sha" || name == "modified_by";
}

}  // namespace

std::string sql_literal(const Value& value) {
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(data).value);
    case ValueTag::Int64: return std::to_string(std::get<std::int64_t>(data));
    case ValueTag::Float64: {
      const double v = std::get<double>(data);
      if (!std::isfinite(v)) return "NULL";
      std::string out;
      if (v == 0.0 && std::signbit(v)) out = "-";
      append_float_shortest(out, std::fabs(v) == 0.0 ? 0.0 : v);
      if (out.find_first_of(".eE") == std::string::npos) out += ".0";
      return out;
    }
    case ValueTag::String: return sql_text_literal(std::get<std::string>(data));
    case ValueTag::Boolean: return std::get<bool>(data) ? "1" : "0";
    case ValueTag::Date: return sql_text_literal(format_date_text(std::get<Date>(data)));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      std::string text = "{\"lat\":";
      append_float_shortest(text, p.lat);
      text += ",\"lon\":";
      append_float_shortest(text, p.lon);
      text += "}";
      return sql_text_literal(text);
    }
    case ValueTag::Null: return "NULL";
    case ValueTag::NodeRef: return std::to_string(std::get<NodeRef>(data).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      return sql_text_literal(fmt::format("{{\"months\":{},\"days\":{},\"seconds\":{}}}", d.months, d.days, d.seconds));
    }
    case ValueTag::Timestamp: {
      std::string text;
      append_timestamp_pattern(text, std::get<Timestamp>(data), kFractionTimestampPattern);
      return sql_text_literal(text);
    }
    default: return sql_text_literal(value_to_json_text(value, JsonMarkers::Off));
  }
}

SqlTable build_sql_table(const std::vector<std::string>& fixed_names, std::vector<SqlSourceRow> rows) {
  std::set<std::string> key_set;
  for (const auto& row : rows)
    for (const auto& [key, value] : row.properties) key_set.insert(key);
  const std::vector<std::string> keys(key_set.begin(), key_set.end());
  SqlTable table;
  table.columns = fixed_names;
  table.columns.insert(table.columns.end(), keys.begin(), keys.end());
  table.kinds.assign(table.columns.size(), SqlColumnKind::None);
  table.rows.reserve(rows.size());
  for (auto& source : rows) {
    std::vector<Value> row(table.columns.size(), Value::null());
    for (std::size_t i = 0; i < fixed_names.size() && i < source.fixed.size(); ++i) row[i] = std::move(source.fixed[i]);
    // A property named like a fixed column keeps a column of its own (named
    // with a suffix when written) rather than overwriting the fixed value.
    auto key = keys.begin();
    for (auto& [name, value] : source.properties) {
      key = std::lower_bound(key, keys.end(), name);
      row[fixed_names.size() + static_cast<std::size_t>(key - keys.begin())] = std::move(value);
    }
    for (std::size_t i = 0; i < row.size(); ++i) table.kinds[i] = fold_kind(table.kinds[i], row[i]);
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::string export_sql(const DirGraph& g, const fluent::Selection* selection) {
  const std::vector<NodeIndex> taken = selection != nullptr && !selection->levels.empty()
                                           ? fluent::last_level_nodes(*selection)
                                           : fluent::all_live_nodes(g);
  std::map<std::string, std::vector<std::pair<std::string, NodeIndex>>> by_type;
  for (NodeIndex n : taken) {
    auto type = storage::backend_node_type(g.backend, n);
    if (!type) continue;
    by_type[sql_name_of(g, *type)].emplace_back(sql_id_text(g, n), n);
  }
  for (auto& [type, nodes] : by_type)
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(64 * 1024);
  out += fmt::format("-- tessel {} SQL export\n", kLibraryVersion);
  out += "-- Ingest with: sqlite3 target.db < this-file.sql\n";
  out += fmt::format("-- {} node type(s), {} node(s) exported.\n", by_type.size(), taken.size());
  out += "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n";

  // Edges between exported nodes, by connection type name.
  const absl::flat_hash_set<NodeIndex> included(taken.begin(), taken.end());
  struct EdgeRow {
    std::string source_type, source_id, target_type, target_id;
    std::map<std::string, Value> properties;
  };
  std::map<std::string, std::vector<EdgeRow>> edges;
  for (NodeIndex n : taken) {
    auto source_type = storage::backend_node_type(g.backend, n);
    if (!source_type) continue;
    auto it = storage::node_edges_iter(g.backend, n);
    while (auto e = it.next()) {
      if (!included.contains(e->target)) continue;
      auto target_type = storage::backend_node_type(g.backend, e->target);
      if (!target_type) continue;
      EdgeRow row{
          sql_name_of(g, *source_type), sql_id_text(g, n), sql_name_of(g, *target_type), sql_id_text(g, e->target), {}};
      for (const auto& [key, value] : e->record->properties) {
        std::string name = sql_name_of(g, key);
        if (!is_sql_provenance(name)) row.properties.insert_or_assign(std::move(name), value);
      }
      edges[sql_name_of(g, e->record->connection_type)].push_back(std::move(row));
    }
  }

  // Every table name is settled before any index takes a name, since tables
  // and indexes share one namespace.
  SqlNameSpace names;
  std::vector<std::string> node_tables, edge_tables;
  for (const auto& [type, nodes] : by_type) node_tables.push_back(names.take(type));
  for (const auto& [type, rows] : edges)
    edge_tables.push_back(names.take(by_type.contains(type) ? type + "_edge" : type));

  const cypher::exec::DirGraphReader reader(g);
  std::size_t t = 0;
  for (const auto& [type, nodes] : by_type) {
    std::vector<SqlSourceRow> rows;
    rows.reserve(nodes.size());
    for (const auto& [id_text, n] : nodes) {
      SqlSourceRow row;
      row.fixed = {storage::backend_node_id(g.backend, n).value_or(Value::null()),
                   storage::backend_node_title(g.backend, n).value_or(Value::null())};
      row.properties = sql_node_fields(reader, n);
      rows.push_back(std::move(row));
    }
    write_sql_table(out, node_tables[t++], build_sql_table({"id", "title"}, std::move(rows)), {"id"}, names);
  }
  t = 0;
  for (auto& [type, list] : edges) {
    std::vector<SqlSourceRow> rows;
    rows.reserve(list.size());
    for (auto& e : list) {
      SqlSourceRow row;
      row.fixed = {Value(std::move(e.source_type)), Value(std::move(e.source_id)), Value(std::move(e.target_type)),
                   Value(std::move(e.target_id))};
      row.properties = std::move(e.properties);
      rows.push_back(std::move(row));
    }
    write_sql_table(out, edge_tables[t++],
                    build_sql_table({"source_type", "source_id", "target_type", "target_id"}, std::move(rows)),
                    {"source_id", "target_id"}, names);
  }
  out += "COMMIT;\n";
  return out;
}

}  // namespace tessel::exports
