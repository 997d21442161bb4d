#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"

#include <algorithm>

#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher::exec {

ValidTimeDefault DirGraphPlannerView::valid_time_default() const {
  ValidTimeDefault d;
  if (graph_.valid_time_default_all) {
    d.kind = ValidTimeDefault::Kind::All;
  } else if (graph_.valid_time_default) {
    d.kind = ValidTimeDefault::Kind::Fixed;
    d.date = graph_.valid_time_default->date;
  }
  return d;
}

std::optional<std::vector<std::string>> DirGraphPlannerView::node_type_properties(const std::string& label) const {
  if (!graph_.node_type_keys.contains(name_key(label))) return std::nullopt;
  std::vector<std::string> out;
  auto it = graph_.node_type_metadata->find(label);
  if (it != graph_.node_type_metadata->end())
    for (const auto& [property, type] : it->second) out.push_back(property);
  std::sort(out.begin(), out.end());
  return out;
}

bool DirGraphPlannerView::label_is_known(const std::string& label) const {
  return graph_.node_type_keys.contains(name_key(label)) || graph_.interner->contains(name_key(label));
}

std::vector<std::string> DirGraphPlannerView::node_type_names() const {
  std::vector<std::string> out;
  for (tessel::InternedKey key : graph_.node_type_keys)
    if (const std::string* name = graph_.interner->find(key)) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> DirGraphPlannerView::relationship_type_names() const {
  std::vector<std::string> out;
  for (const auto& [name, meta] : *graph_.connection_type_metadata) out.push_back(name);
  for (tessel::InternedKey key : graph_.connection_type_keys)
    if (const std::string* name = graph_.interner->find(key)) out.push_back(*name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool DirGraphPlannerView::has_relationship_types() const {
  return !graph_.connection_type_metadata->empty() || !graph_.connection_type_keys.empty();
}

bool DirGraphPlannerView::relationship_type_exists(const std::string& type) const {
  return graph_.connection_type_metadata->contains(type) || graph_.connection_type_keys.contains(name_key(type));
}

bool DirGraphPlannerView::relationship_connects(const std::string& type, const std::string& source,
                                                const std::string& target) const {
  auto it = graph_.connection_type_metadata->find(type);
  if (it == graph_.connection_type_metadata->end()) return true;  // nothing recorded: nothing ruled out
  return it->second.source_types.contains(source) && it->second.target_types.contains(target);
}

std::optional<std::string> DirGraphPlannerView::sole_endpoint_type(const std::string& type, bool target_side) const {
  auto it = graph_.connection_type_metadata->find(type);
  if (it == graph_.connection_type_metadata->end()) return std::nullopt;
  const auto& ends = target_side ? it->second.target_types : it->second.source_types;
  if (ends.size() != 1) return std::nullopt;
  return *ends.begin();
}

DirGraphQuery::DirGraphQuery(const DirGraph& graph) : planner(graph), reader(graph), graph_(graph) {}

QueryGraph DirGraphQuery::query() const {
  QueryGraph q{planner, reader, {}};
  const DirGraph& g = graph_;
  q.counts.node_count = [&g] { return storage::backend_node_count(g.backend); };
  return q;
}

}  // namespace tessel::cypher::exec
