/*
 * Implements the lookups of the in-memory graph description, plus the numeric code of a valid-time
 * default. The lookups search the plain maps the caller filled in and change nothing, so an absent
 * name gives an empty or default answer and adds no entry.
 */
#include "graph/languages/cypher/planner/graph_view.h"

#include <algorithm>
#include <limits>

namespace tessel::cypher {

std::int64_t valid_time_default_code(const ValidTimeDefault& d) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  switch (d.kind) {
    case ValidTimeDefault::Kind::Today: return kMin;
    case ValidTimeDefault::Kind::All: return kMin + 1;
    case ValidTimeDefault::Kind::Fixed:
      // The cast comes before the addition, so the sum is done in 64 bits. A day count of 0 gives
      // 719163, and -719162 gives 1.
      return static_cast<std::int64_t>(d.date.days) + 719163;  // 1970-01-01 is day 719163
  }
  // Reached only by a kind outside the enumerators, which then gets the same code as Today.
  return kMin;
}

// A known type without properties gives an empty list, which callers must keep apart from no
// value, meaning an unknown type.
std::optional<std::vector<std::string>> StaticGraphView::node_type_properties(const std::string& label) const {
  auto it = node_types.find(label);
  if (it == node_types.end()) return std::nullopt;
  return it->second.properties;
}

bool StaticGraphView::is_spatial_property(const std::string& label, const std::string& property) const {
  auto it = node_types.find(label);
  return it != node_types.end() && it->second.spatial_properties.contains(property);
}

bool StaticGraphView::is_timeseries_channel(const std::string& label, const std::string& property) const {
  auto it = node_types.find(label);
  return it != node_types.end() && it->second.timeseries_channels.contains(property);
}

// Direction matters: a recorded (A, B) does not connect B to A.
bool StaticGraphView::relationship_connects(const std::string& type, const std::string& source,
                                            const std::string& target) const {
  auto it = rel_types.find(type);
  return it != rel_types.end() && it->second.endpoints.contains({source, target});
}

// Scans the recorded pairs and gives up at the second distinct name. With (A, B) and (C, B), the
// target side gives B and the source side gives nothing. A type recorded without endpoints also
// gives nothing.
std::optional<std::string> StaticGraphView::sole_endpoint_type(const std::string& type, bool target_side) const {
  auto it = rel_types.find(type);
  if (it == rel_types.end()) return std::nullopt;
  std::optional<std::string> only;
  for (const auto& [source, target] : it->second.endpoints) {
    const std::string& end = target_side ? target : source;
    if (only && *only != end) return std::nullopt;
    only = end;
  }
  return only;
}

std::optional<std::string> StaticGraphView::property_type_constraint(const std::string& label,
                                                                     const std::string& property) const {
  auto it = type_constraints.find({label, property});
  if (it == type_constraints.end()) return std::nullopt;
  return it->second;
}

// schema_declares_property is answered through this lookup, so a changed result here changes that
// answer too.
std::optional<std::string> StaticGraphView::schema_field_type(const std::string& label,
                                                              const std::string& property) const {
  auto it = node_types.find(label);
  if (it == node_types.end()) return std::nullopt;
  auto f = it->second.schema_fields.find(property);
  if (f == it->second.schema_fields.end()) return std::nullopt;
  return f->second;
}

// An unknown label is accepted. For a known one, the property may be listed either among those the
// nodes carry or among the declared fields.
bool StaticGraphView::locked_schema_accepts(const std::string& label, const std::string& property) const {
  auto it = node_types.find(label);
  if (it == node_types.end()) return true;
  const auto& props = it->second.properties;
  return std::find(props.begin(), props.end(), property) != props.end() || it->second.schema_fields.contains(property);
}

}  // namespace tessel::cypher
