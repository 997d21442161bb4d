/*
 * Removes duplicate rows, comparing them by the structural values of chosen columns. There are two
 * ways in: a key copied out of one row, with a hash and equality for such keys, and a pass that
 * drops repeats from a whole row vector without copying any key. Both read an unbound column as
 * Null and mix hashes by the same formula, so they agree on which rows are duplicates.
 */
#include "graph/languages/cypher/executor/pipeline/row_set.h"

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/expression/format.h"

namespace tessel::cypher::exec {

std::vector<Value> distinct_key(const BindingRow& row, const std::vector<std::string>& columns) {
  std::vector<Value> key;
  key.reserve(columns.size());
  for (const std::string& c : columns) {
    const Value* v = row_value(row, c);
    key.push_back(v ? *v : Value());
  }
  return key;
}

// Order matters to the mix, so swapped values usually hash apart. Values that value_equals accepts
// must share a value_hash, or equal keys would be stored twice.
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

namespace {

// The row positions seen so far, hashed and compared by the rows' values
// over the columns, read in place: no key is copied out of a row.
struct DistinctRowKeys {
  const std::vector<BindingRow>* rows;
  const std::vector<std::string>* columns;
  const Value& cell(std::uint32_t r, std::size_t c) const {
    // Gives an unbound column something to return a reference to; being static, it outlives the
    // call.
    static const Value kNull;
    const Value* v = row_value((*rows)[r], (*columns)[c]);
    return v ? *v : kNull;
  }
};
struct DistinctRowHash {
  const DistinctRowKeys* keys;
  std::size_t operator()(std::uint32_t r) const {
    std::size_t h = keys->columns->size();
    for (std::size_t c = 0; c < keys->columns->size(); ++c) h = h * 1000003u ^ value_hash(keys->cell(r, c));
    return h;
  }
};
struct DistinctRowEq {
  const DistinctRowKeys* keys;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    for (std::size_t c = 0; c < keys->columns->size(); ++c)
      if (!value_equals(keys->cell(a, c), keys->cell(b, c))) return false;
    return true;
  }
};

}  // namespace

void keep_distinct(std::vector<BindingRow>& rows, const std::vector<std::string>& columns) {
  const DistinctRowKeys keys{&rows, &columns};
  // The set holds positions only and reads the rows through keys, so no row may move while it is
  // in use.
  absl::flat_hash_set<std::uint32_t, DistinctRowHash, DistinctRowEq> seen(rows.size(), DistinctRowHash{&keys},
                                                                          DistinctRowEq{&keys});
  // Rows stay in place until every key is read; the kept ones then close up.
  std::vector<bool> first(rows.size(), false);
  // Rows with keys A, B, A mark true, true, false, so the third is dropped.
  for (std::size_t r = 0; r < rows.size(); ++r) first[r] = seen.insert(static_cast<std::uint32_t>(r)).second;
  seen.clear();
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (first[r]) {
      // kept never passes r, so a move only fills a slot already handled; the test avoids moving a
      // row onto itself.
      if (kept != r) rows[kept] = std::move(rows[r]);
      ++kept;
    }
  rows.resize(kept);
}

}  // namespace tessel::cypher::exec
