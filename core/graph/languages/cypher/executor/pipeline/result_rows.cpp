#include "graph/languages/cypher/executor/pipeline/result_rows.h"

#include <fmt/format.h>

#include "datatypes/prop_map.h"

namespace tessel::cypher::exec {
namespace {

Result<void> check_view_current(const QueryResult& result, std::pair<std::uint64_t, std::uint64_t> current) {
  if (result.graph_stamp.first != current.first)
    return GraphError::invalid_argument("graph", fmt::format("graph id {}", result.graph_stamp.first),
                                        fmt::format("graph id {}", current.first));
  if (result.graph_stamp.second != current.second)
    return GraphError::invalid_argument("graph", fmt::format("snapshot version {}", result.graph_stamp.second),
                                        fmt::format("snapshot version {}", current.second));
  return {};
}

std::size_t lazy_count(const QueryResult& result) { return result.lazy_rows ? result.lazy_rows->size() : 0; }

std::vector<Value> project_cleared(const BindingRow& row, const QueryResult& result, const GraphReader& graph) {
  std::vector<Value> values = project_lazy_row(row, result.pending_items, graph);
  for (Value& v : values) clear_identity_stamps(v);
  return values;
}

}  // namespace

void clear_identity_stamps(Value& value) {
  switch (value.tag()) {
    case ValueTag::Relationship: std::get<Box<RelValue>>(value.data())->incarnation.reset(); break;
    case ValueTag::Path:
      for (RelValue& r : std::get<Box<PathValue>>(value.data())->rels) r.incarnation.reset();
      break;
    case ValueTag::List:
      for (Value& v : *value.as_list()) clear_identity_stamps(v);
      break;
    case ValueTag::Map: {
      SharedPropMap& map = std::get<SharedPropMap>(value.data());
      if (!map) break;
      bool any = false;
      for (const auto& [key, v] : map->entries)
        any |= v.tag() == ValueTag::Relationship || v.tag() == ValueTag::Path || v.tag() == ValueTag::List ||
               v.tag() == ValueTag::Map;
      if (!any) break;
      auto copy = std::make_shared<PropMap>(*map);
      for (auto& [key, v] : copy->entries) clear_identity_stamps(v);
      map = std::move(copy);
      break;
    }
    default: break;
  }
}

std::vector<Value> project_lazy_row(const BindingRow& row, const std::vector<ReturnItem>& items,
                                    const GraphReader& graph) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const ReturnItem& item : items) {
    const auto* access = item.expression.as<Expression::PropertyAccess>();
    if (!access) {
      out.emplace_back();
      continue;
    }
    if (auto node = node_binding_lookup(row, access->variable)) {
      out.push_back(graph.node_property(*node, access->property));
    } else if (const RelationshipBinding* rel = relationship_binding_lookup(row, access->variable)) {
      auto value = graph.relationship_value(rel->slot);
      const Value* p = value ? prop_map_get(*value->properties, access->property) : nullptr;
      out.push_back(p ? *p : Value());
    } else if (const Value* v = value_binding_lookup(row, access->variable)) {
      out.push_back(*v);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Result<std::vector<Value>> lazy_row_values(const QueryResult& result, const GraphReader& graph,
                                           std::pair<std::uint64_t, std::uint64_t> current, std::uint64_t index) {
  TESSEL_TRY(check_view_current(result, current));
  std::size_t n = lazy_count(result);
  if (index >= n)
    return GraphError::invalid_argument("index", fmt::format("an index below {}", n), fmt::format("{}", index));
  return project_cleared((*result.lazy_rows)[index], result, graph);
}

Result<std::vector<std::vector<Value>>> lazy_range_values(const QueryResult& result, const GraphReader& graph,
                                                          std::pair<std::uint64_t, std::uint64_t> current,
                                                          std::uint64_t start, std::uint64_t end) {
  TESSEL_TRY(check_view_current(result, current));
  std::size_t n = lazy_count(result);
  if (end < start || end > n)
    return GraphError::invalid_argument("range", fmt::format("a range within 0..{}", n),
                                        fmt::format("{}..{}", start, end));
  std::vector<std::vector<Value>> rows;
  rows.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) rows.push_back(project_cleared((*result.lazy_rows)[i], result, graph));
  return rows;
}

void write_csv_field(std::string& line, std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    line.append(text);
    return;
  }
  line.push_back('"');
  for (char c : text) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

}  // namespace tessel::cypher::exec
