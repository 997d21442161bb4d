/*
 * Supplies the hash and equality by which a staging table finds an earlier row for the same
 * target, the property values of one input row, and the message for an unknown traversal target.
 * Hash and equality must change together: keys that compare equal have to hash alike, or a later
 * row could be appended instead of replacing the first.
 */
#include "graph/mutation/bulk_row_staging.h"

#include <absl/hash/hash.h>
#include <fmt/format.h>

#include "datatypes/graph_error.h"

namespace tessel::mutation {

std::size_t StagedRowKeyHash::operator()(const StagedRowKey& key) const {
  if (const auto* named = std::get_if<NamedRowKey>(&key))
    return absl::HashOf(std::string_view(named->name), ValueHash{}(named->value));
  return absl::HashOf(std::get<NodeIndex>(key), 0x9e3779b97f4a7c15ull);
}

bool StagedRowKeyEq::operator()(const StagedRowKey& a, const StagedRowKey& b) const {
  // Settles keys of different kinds first, since std::get on b would throw for the other
  // alternative.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<NamedRowKey>(&a)) {
    const auto& y = std::get<NamedRowKey>(b);
    return x->name == y.name && ValueEq{}(x->value, y.value);
  }
  return std::get<NodeIndex>(a) == std::get<NodeIndex>(b);
}

std::vector<std::pair<InternedKey, Value>> row_property_values(const std::vector<PropertyColumn>& columns,
                                                               const ColumnFrame& table, std::size_t row) {
  std::vector<std::pair<InternedKey, Value>> out;
  for (const PropertyColumn& c : columns) {
    // ColumnFrame::cell indexes the columns unchecked, so a position past the table's end must be
    // skipped before the call.
    if (c.column >= table.columns.size()) continue;
    if (const Value* v = table.cell(c.column, row)) out.emplace_back(c.key, *v);
  }
  return out;
}

std::string traversal_target_error(std::string_view target_type, const std::vector<std::string_view>& available) {
  std::string names;
  for (std::size_t i = 0; i < available.size(); ++i) names += (i ? ", " : "") + quote_debug(available[i]);
  return fmt::format("target_type '{}' not found in traversal chain. Available: [{}]", target_type, names);
}

}  // namespace tessel::mutation
