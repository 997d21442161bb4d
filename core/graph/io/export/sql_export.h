// The graph, or the nodes of a selection, as one SQL script in the SQLite
// dialect that rebuilds it as plain tables: a table per node type (one row per
// node, rows in id-text order), a link table per connection type, an index
// on the key columns of each, all inside one transaction.
//
// SQLite compares names without ASCII case, so table, column and index names
// that fold to one already taken get a numeric suffix ("name_2"): the script
// always loads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {
namespace fluent {
struct Selection;
}

namespace exports {

// The SQL type a column is written with, from the values it holds.
enum class SqlColumnKind : std::uint8_t { None, Integer, Real, Text };

struct SqlSourceRow {
  std::vector<Value> fixed;  // in the order of the fixed column names
  std::map<std::string, Value> properties;
};

struct SqlTable {
  std::vector<std::string> columns;  // fixed names, then the sorted property keys
  std::vector<SqlColumnKind> kinds;
  std::vector<std::vector<Value>> rows;  // one value per column, Null where absent
};

std::string export_sql(const DirGraph& g, const fluent::Selection* selection);

SqlTable build_sql_table(const std::vector<std::string>& fixed_names, std::vector<SqlSourceRow> rows);

// The literal SQLite reads back as the value: NaN and infinities as NULL,
// dates, times, points, durations and nested values as quoted text.
std::string sql_literal(const Value& value);
void append_sql_literal(std::string& out, const Value& value);

}  // namespace exports
}  // namespace tessel
