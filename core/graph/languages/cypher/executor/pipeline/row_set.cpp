#include "graph/languages/cypher/executor/pipeline/row_set.h"

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/expression/format.h"

namespace tessel::cypher::exec {

std::vector<Value> distinct_key(const BindingRow& row, const std::vector<std::string>& columns) {
  std::vector<Value> key;
  key.reserve(columns.size());
  for (const std::string& c : columns) {
    const Value* v = value_binding_lookup(row, c);
    key.push_back(v ? *v : Value());
  }
  return key;
}

std::size_t ValueListHash::operator()(const std::vector<Value>& values) const {
  std::size_t h = values.size();
  for (const Value& v : values) h = h * 1000003u ^ value_hash(v);
  return h;
}

bool ValueListEq::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!value_equals(a[i], b[i])) return false;
  return true;
}

void keep_distinct(std::vector<BindingRow>& rows, const std::vector<std::string>& columns) {
  absl::flat_hash_set<std::vector<Value>, ValueListHash, ValueListEq> seen;
  std::vector<BindingRow> kept;
  for (BindingRow& row : rows)
    if (seen.insert(distinct_key(row, columns)).second) kept.push_back(std::move(row));
  rows = std::move(kept);
}

}  // namespace tessel::cypher::exec
