/*
 * Writes a graph, or the last level of a selection, as a SQLite script. export_sql groups the
 * chosen nodes by type and sorts each group by id text, then passes once over their edges to
 * settle the columns of each link table before a row is written. Node tables are built in memory
 * by build_sql_table, one type at a time, while link tables are streamed from the graph with the
 * help of per-node arrays of id texts and type slots. One SqlNameSpace serves tables and indexes
 * alike and must see every table name before the first index name.
 */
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
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

// Lowers A to Z only, byte by byte, because SQLite ignores case for ASCII letters alone: "Person"
// and "PERSON" meet, while "É" and "é" stay two names.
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
    // Every candidate is checked in folded form, so a name that already looks suffixed is not
    // handed out twice: with "t" and "T_2" taken, "T" tries "T_2", finds "t_2" held, and becomes
    // "T_3".
    for (int n = 2; taken_.contains(sql_fold_ascii(name)); ++n) name = base + "_" + std::to_string(n);
    taken_.insert(sql_fold_ascii(name));
    return name;
  }

 private:
  absl::flat_hash_set<std::string> taken_;
};

// The text between two `quote` characters, each one inside doubled: "..."
// names a table, column or index, '...' is a string literal.
void append_sql_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(quote, at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    // Copies up to and including the quote that was found; the push after it adds the twin. With '
    // as the quote, O'Hara becomes 'O''Hara'.
    out.append(text.substr(at, next + 1 - at));
    out.push_back(quote);
    at = next + 1;
  }
  out.push_back(quote);
}

std::string sql_quoted(std::string_view text, char quote) {
  std::string out;
  append_sql_quoted(out, text, quote);
  return out;
}

std::string sql_identifier(std::string_view name) { return sql_quoted(name, '"'); }
std::string sql_text_literal(std::string_view text) { return sql_quoted(text, '\''); }

// Widens a column's kind by one more value. Kinds move only from None to Integer to Real to Text,
// so the result does not depend on row order: an Int64 and a Float64 give Real either way round,
// and one String makes the column Text for good. Null leaves the kind alone.
SqlColumnKind fold_kind(SqlColumnKind kind, const Value& value) {
  switch (value.tag()) {
    case ValueTag::Null: return kind;
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Boolean:
    case ValueTag::NodeRef: return kind == SqlColumnKind::None ? SqlColumnKind::Integer : kind;
    case ValueTag::Float64:
      return kind == SqlColumnKind::None || kind == SqlColumnKind::Integer ? SqlColumnKind::Real : kind;
    // The remaining tags are the ones append_sql_literal writes as quoted text, so the two
    // switches must change together.
    default: return SqlColumnKind::Text;
  }
}

// A column that held nothing but nulls is still None here and gets TEXT.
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
  // Column names need to differ only within their table, hence a namespace of their own. The fixed
  // names come first in rows.columns and so keep their spelling; a node property "ID" next to the
  // fixed "id" is written as "ID_2".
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
  // The INSERT prefix is the same for every row, so it is built once and copied.
  std::string head = "INSERT INTO " + quoted_table + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + sql_identifier(columns[i]);
  head += ") VALUES (";
  for (const auto& row : rows.rows) {
    out += head;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      append_sql_literal(out, row[i]);
    }
    out += ");\n";
  }
  // These names are quoted as given, without going through column_names, so they must be columns
  // that kept their spelling, as the fixed ones do.
  for (const auto& column : index_columns) {
    // Drawn from the script-wide namespace: if a node type is itself called "idx_Person_id", the
    // index of Person becomes "idx_Person_id_2".
    const std::string index = names.take("idx_" + table + "_" + column);
    out += "CREATE INDEX " + sql_identifier(index) + " ON " + quoted_table + " (" + sql_identifier(column) + ");\n";
  }
  out += "\n";
}

// A key the interner does not know gives an empty name instead of failing the export.
std::string sql_name_of(const DirGraph& g, InternedKey key) {
  const std::string* name = g.interner->find(key);
  return name ? *name : std::string();
}

// A node without an id is treated as having a null one. This text orders the rows of a node table
// and is what link tables store for both ends.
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
  // The loop above drops "type" whatever its source; it is put back from the stored fields alone,
  // and as text.
  for (const auto& [name, value] : view->stored) {
    if (name == "type") {
      out["type"] = Value(value_to_text(value));
      break;
    }
  }
  return out;
}

// Applied to the property columns of link tables; sql_node_fields does not use it.
bool is_sql_provenance(std::string_view name) {
  return name == "updated_at" || name == "git_sha" || name == "modified_by";
}

}  // namespace

void append_sql_literal(std::string& out, const Value& value) {
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: fmt::format_to(std::back_inserter(out), "{}", std::get<UniqueId>(data).value); return;
    case ValueTag::Int64: fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(data)); return;
    case ValueTag::Float64: {
      const double v = std::get<double>(data);
      if (!std::isfinite(v)) {
        out += "NULL";
        return;
      }
      // `out` already holds the script so far, so the search for a point or exponent below must
      // begin where this number does.
      const std::size_t start = out.size();
      // The sign of a negative zero is written by hand and the digits come from a positive zero,
      // so the sign appears exactly once.
      if (v == 0.0 && std::signbit(v)) out += "-";
      append_float_shortest(out, std::fabs(v) == 0.0 ? 0.0 : v);
      // A number whose shortest text is "3" becomes "3.0", since SQLite would read bare digits as
      // an integer. Text with an exponent is already read as a real and stays as it is.
      if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
      return;
    }
    case ValueTag::String: append_sql_quoted(out, std::get<std::string>(data), '\''); return;
    // SQLite has no boolean type; 1 and 0 match the Integer kind that fold_kind gives.
    case ValueTag::Boolean: out += std::get<bool>(data) ? "1" : "0"; return;
    case ValueTag::Date: append_sql_quoted(out, format_date_text(std::get<Date>(data)), '\''); return;
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      std::string text = "{\"lat\":";
      append_float_shortest(text, p.lat);
      text += ",\"lon\":";
      append_float_shortest(text, p.lon);
      text += "}";
      append_sql_quoted(out, text, '\'');
      return;
    }
    case ValueTag::Null: out += "NULL"; return;
    // A node reference is written as its bare index, an integer for fold_kind as well.
    case ValueTag::NodeRef: fmt::format_to(std::back_inserter(out), "{}", std::get<NodeRef>(data).index); return;
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      append_sql_quoted(out, fmt::format("{{\"months\":{},\"days\":{},\"seconds\":{}}}", d.months, d.days, d.seconds),
                        '\'');
      return;
    }
    case ValueTag::Timestamp: {
      std::string text;
      append_timestamp_pattern(text, std::get<Timestamp>(data), kFractionTimestampPattern);
      append_sql_quoted(out, text, '\'');
      return;
    }
    default: append_sql_quoted(out, value_to_json_text(value, JsonMarkers::Off), '\''); return;
  }
}

std::string sql_literal(const Value& value) {
  std::string out;
  append_sql_literal(out, value);
  return out;
}

// Lines up rows with differing properties under one set of columns. The rows are taken by value so
// that their cells can be moved into the table.
SqlTable build_sql_table(const std::vector<std::string>& fixed_names, std::vector<SqlSourceRow> rows) {
  // The set yields the union of all property names, without duplicates and in byte order, which
  // the binary search below depends on.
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
    // Fixed values a row lacks stay Null, and values beyond the fixed names are ignored.
    for (std::size_t i = 0; i < fixed_names.size() && i < source.fixed.size(); ++i) row[i] = std::move(source.fixed[i]);
    // A property named like a fixed column keeps a column of its own (named
    // with a suffix when written) rather than overwriting the fixed value.
    auto key = keys.begin();
    for (auto& [name, value] : source.properties) {
      // Both the row's properties and `keys` are in ascending order, so each search can start at
      // the previous hit. Every name was collected into `keys` above, so the search always lands
      // on an exact match.
      key = std::lower_bound(key, keys.end(), name);
      // Property columns follow the fixed ones: with fixed id and title and keys age and city,
      // city goes to 2 + 1 = 3.
      row[fixed_names.size() + static_cast<std::size_t>(key - keys.begin())] = std::move(value);
    }
    for (std::size_t i = 0; i < row.size(); ++i) table.kinds[i] = fold_kind(table.kinds[i], row[i]);
    table.rows.push_back(std::move(row));
  }
  return table;
}

namespace {

// A relationship of a link table: the edge and its two ends.
struct SqlEdgeRef {
  // Only indexes are kept per edge; the properties are looked up again when the row is written,
  // which keeps a large link table cheap to hold.
  EdgeIndex edge = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
};

// One connection type's link table: its rows in export order, and its
// property columns by interned key as first seen (provenance keys skipped).
struct SqlEdgeTable {
  std::vector<SqlEdgeRef> edges;
  absl::flat_hash_map<InternedKey, int> column_of;  // -1 for a skipped key
  std::vector<std::string> keys;
  // Runs parallel to `keys`; a skipped provenance key has an entry in neither.
  std::vector<SqlColumnKind> kinds;
};

// Writes a link table row by row from the graph, without holding its rows:
// the fixed columns are the ends' type names and id texts, then the property
// columns in byte order of their names.
void write_sql_edge_table(std::string& out, const DirGraph& g, const std::string& table, const SqlEdgeTable& t,
                          const std::vector<std::string>& type_literals, const std::vector<std::uint32_t>& type_slot,
                          const std::vector<std::string>& id_texts, SqlNameSpace& names) {
  const std::vector<std::string> fixed = {"source_type", "source_id", "target_type", "target_id"};
  // `order` lists the first-seen columns sorted by name and `position` is its inverse. Keys first
  // seen as c, a, b give order {1, 2, 0} and position {2, 0, 1}: c, seen first, is written last.
  std::vector<std::size_t> order(t.keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t.keys[a] < t.keys[b]; });
  std::vector<std::size_t> position(t.keys.size());  // first-seen column -> written position
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;

  SqlNameSpace column_names;
  std::vector<std::string> columns;
  std::vector<SqlColumnKind> kinds;
  for (const auto& c : fixed) {
    columns.push_back(column_names.take(c));
    kinds.push_back(t.edges.empty() ? SqlColumnKind::None : SqlColumnKind::Text);
  }
  for (std::size_t k : order) {
    columns.push_back(column_names.take(t.keys[k]));
    kinds.push_back(t.kinds[k]);
  }
  const std::string quoted_table = sql_identifier(table);
  out += "CREATE TABLE " + quoted_table + " (\n";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ",\n";
    out += "  " + sql_identifier(columns[i]) + " " + sql_type_word(kinds[i]);
  }
  out += "\n);\n";
  std::string head = "INSERT INTO " + quoted_table + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + sql_identifier(columns[i]);
  head += ") VALUES (";
  // One slot per property column in written order, reused for each edge. The pointers refer to
  // values inside the current edge's record, so they are used before the next record is fetched.
  std::vector<const Value*> cells(t.keys.size());
  for (const SqlEdgeRef& e : t.edges) {
    out += head;
    // Indexing by slot is valid only because export_sql keeps just those edges whose two ends both
    // have a type slot.
    out += type_literals[type_slot[e.source]];
    out += ", ";
    // Link tables hold ids as text: an integer id 7 is 7 in its node table and '7' here.
    append_sql_quoted(out, id_texts[e.source], '\'');
    out += ", ";
    out += type_literals[type_slot[e.target]];
    out += ", ";
    append_sql_quoted(out, id_texts[e.target], '\'');
    if (!cells.empty()) {
      // Without this reset an edge lacking a property would repeat the value of the edge before
      // it.
      std::fill(cells.begin(), cells.end(), nullptr);
      if (const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, e.edge)) {
        for (const auto& [key, value] : record->properties) {
          const auto it = t.column_of.find(key);
          if (it != t.column_of.end() && it->second >= 0)
            cells[position[static_cast<std::size_t>(it->second)]] = &value;
        }
      }
      for (const Value* cell : cells) {
        out += ", ";
        if (cell == nullptr)
          out += "NULL";
        else
          append_sql_literal(out, *cell);
      }
    }
    out += ");\n";
  }
  // Both ends are indexed so that edges can be looked up from either side. The two names were
  // taken before any property column, so they carry no suffix.
  for (const char* column : {"source_id", "target_id"}) {
    const std::string index = names.take("idx_" + table + "_" + column);
    out += "CREATE INDEX " + sql_identifier(index) + " ON " + quoted_table + " (" + sql_identifier(column) + ");\n";
  }
  out += "\n";
}

}  // namespace

std::string export_sql(const DirGraph& g, const fluent::Selection* selection) {
  // The records this export reads from a disk graph's maps live until it ends.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  // A selection without any level counts as no selection, and the whole graph is exported.
  const std::vector<NodeIndex> taken = selection != nullptr && !selection->levels.empty()
                                           ? fluent::last_level_nodes(*selection)
                                           : fluent::all_live_nodes(g);
  // Per exported node: its id text and its type's quoted name; the bound is
  // one past the highest exported index, and kNoTypeSlot marks the rest.
  constexpr std::uint32_t kNoTypeSlot = 0xFFFFFFFFu;
  NodeIndex bound = 0;
  for (NodeIndex n : taken) bound = std::max(bound, n + 1);
  std::vector<std::string> id_texts(bound);
  std::vector<std::uint32_t> type_slot(bound, kNoTypeSlot);
  std::vector<std::string> type_literals;
  absl::flat_hash_map<InternedKey, std::uint32_t> slot_of_type;

  std::map<std::string, std::vector<NodeIndex>> by_type;
  for (NodeIndex n : taken) {
    auto type = storage::backend_node_type(g.backend, n);
    // A node without a type has no table to go to. Its slot stays kNoTypeSlot, which also drops
    // the edges that touch it.
    if (!type) continue;
    // The new slot is the index the literal is about to get in type_literals, so the size must be
    // read before the push.
    auto [slot, fresh] = slot_of_type.try_emplace(*type, static_cast<std::uint32_t>(type_literals.size()));
    if (fresh) type_literals.push_back(sql_text_literal(sql_name_of(g, *type)));
    type_slot[n] = slot->second;
    id_texts[n] = sql_id_text(g, n);
    by_type[sql_name_of(g, *type)].push_back(n);
  }
  // The order is that of text, so id 10 comes before id 2; nodes with equal id texts keep the
  // order in which they were taken.
  for (auto& [type, nodes] : by_type)
    std::stable_sort(nodes.begin(), nodes.end(), [&](NodeIndex a, NodeIndex b) { return id_texts[a] < id_texts[b]; });

  std::string out;
  out.reserve(64 * 1024);
  out += fmt::format("-- tessel {} SQL export\n", kLibraryVersion);
  out += "-- Ingest with: sqlite3 target.db < this-file.sql\n";
  out += fmt::format("-- {} node type(s), {} node(s) exported.\n", by_type.size(), taken.size());
  out += "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n";

  // Edges between exported nodes, by connection type name; each table's
  // columns and their kinds are settled here, its rows written later.
  absl::flat_hash_map<InternedKey, SqlEdgeTable> edge_tables_by_key;
  for (NodeIndex n : taken) {
    if (type_slot[n] == kNoTypeSlot) continue;
    auto it = storage::node_edges_iter(g.backend, n);
    while (auto e = it.next()) {
      // The bound must be tested first: a target outside the export can have an index past the end
      // of type_slot.
      if (e->target >= bound || type_slot[e->target] == kNoTypeSlot) continue;
      SqlEdgeTable& t = edge_tables_by_key[e->record->connection_type];
      t.edges.push_back({e->index, n, e->target});
      for (const auto& [key, value] : e->record->properties) {
        auto [column, fresh] = t.column_of.try_emplace(key, static_cast<int>(t.keys.size()));
        if (fresh) {
          std::string name = sql_name_of(g, key);
          if (is_sql_provenance(name)) {
            // The -1 stays in column_of, so later edges skip this key without looking its name up
            // again.
            column->second = -1;
            continue;
          }
          t.keys.push_back(std::move(name));
          t.kinds.push_back(SqlColumnKind::None);
        }
        if (column->second >= 0) {
          auto& kind = t.kinds[static_cast<std::size_t>(column->second)];
          // The kind has to be final before the table is written, because CREATE TABLE precedes
          // the streamed rows.
          kind = fold_kind(kind, value);
        }
      }
    }
  }
  // Puts the link tables in name order. The pointers refer into edge_tables_by_key, a flat hash
  // map that moves its entries when it grows, so nothing may be added to it from here on.
  std::map<std::string, const SqlEdgeTable*> edges;
  for (const auto& [key, t] : edge_tables_by_key) edges.emplace(sql_name_of(g, key), &t);

  // Every table name is settled before any index takes a name, since tables
  // and indexes share one namespace.
  SqlNameSpace names;
  std::vector<std::string> node_tables, edge_tables;
  for (const auto& [type, nodes] : by_type) node_tables.push_back(names.take(type));
  // A connection type spelled exactly like a node type gets "_edge". One that differs only in case
  // is left to the namespace: node type "Owns" and connection "OWNS" give the table "OWNS_2".
  for (const auto& [type, rows] : edges)
    edge_tables.push_back(names.take(by_type.contains(type) ? type + "_edge" : type));

  const cypher::exec::DirGraphReader reader(g);
  // `t` steps through node_tables in the same by_type order that filled it, and is reset for the
  // link tables below.
  std::size_t t = 0;
  for (const auto& [type, nodes] : by_type) {
    std::vector<SqlSourceRow> rows;
    rows.reserve(nodes.size());
    for (NodeIndex n : nodes) {
      SqlSourceRow row;
      // The id keeps its own value type here, so a type whose ids are all integers gets an INTEGER
      // key column.
      row.fixed = {storage::backend_node_id(g.backend, n).value_or(Value::null()),
                   storage::backend_node_title(g.backend, n).value_or(Value::null())};
      row.properties = sql_node_fields(reader, n);
      rows.push_back(std::move(row));
    }
    write_sql_table(out, node_tables[t++], build_sql_table({"id", "title"}, std::move(rows)), {"id"}, names);
  }
  t = 0;
  for (const auto& [type, table] : edges)
    write_sql_edge_table(out, g, edge_tables[t++], *table, type_literals, type_slot, id_texts, names);
  out += "COMMIT;\n";
  return out;
}

}  // namespace tessel::exports
