#include "graph/schema/typed_constraints.h"

#include <fmt/format.h>

#include <array>

#include "graph/schema/graph_key_reader.h"
#include "graph/schema/message_value_text.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

constexpr std::array kAllTypes = {DeclaredPropertyType::Boolean,  DeclaredPropertyType::String,
                                  DeclaredPropertyType::Integer,  DeclaredPropertyType::Float,
                                  DeclaredPropertyType::Date,     DeclaredPropertyType::LocalDateTime,
                                  DeclaredPropertyType::Duration, DeclaredPropertyType::Point};

// Counts the values that break the declared type; keeps the first as the
// example.
struct TypeTally {
  std::uint64_t count = 0;
  std::optional<Value> example;
  void see(DeclaredPropertyType declared, const Value& v) {
    if (!property_type_mismatch(declared, "", "", v.tag())) return;
    if (count++ == 0) example = v;
  }
};

// Texts quoted, as key values are in the other findings.
std::string example_text(const Value& v) {
  if (const std::string* s = v.as_string()) return fmt::format("'{}'", *s);
  return value_message_text(v);
}

ConstraintFinding type_in_data(const std::string& type, const std::string& property, DeclaredPropertyType declared,
                               const TypeTally& tally, bool on_relationship) {
  ConstraintFinding f;
  f.node_type = type;
  f.properties = {property};
  f.detail.v = FindingDetail::TypeInData{property, std::string(declared_type_word(declared)),
                                         example_text(*tally.example), tally.count};
  f.on_relationship = on_relationship;
  f.kind = ConstraintKind::PropertyType;
  return f;
}

// Every stored relationship of the type with its value for the property
// (none when absent).
template <class Visit>
void for_each_relationship_value(const DirGraph& g, const std::string& type, const std::string& property,
                                 Visit&& visit) {
  const InternedKey type_key = name_key(type);
  const InternedKey property_key = name_key(property);
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
    if (record == nullptr || record->connection_type != type_key) continue;
    visit(storage::backend_edge_property(g.backend, *e, property_key));
  }
}

}  // namespace

std::optional<DeclaredPropertyType> declared_property_type_from_text(std::string_view text) {
  std::string normal;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == start) break;
    if (!normal.empty()) normal += ' ';
    for (std::size_t j = start; j < i; ++j)
      normal += static_cast<char>(std::toupper(static_cast<unsigned char>(text[j])));
  }
  for (DeclaredPropertyType t : kAllTypes)
    if (declared_type_word(t) == normal) return t;
  return std::nullopt;
}

std::string supported_property_type_list() {
  std::string out;
  for (DeclaredPropertyType t : kAllTypes) {
    if (!out.empty()) out += ", ";
    out += declared_type_word(t);
  }
  return out;
}

std::optional<ConstraintFinding> declare_node_property_type(DirGraph& g, const std::string& type,
                                                            const std::string& property,
                                                            DeclaredPropertyType declared) {
  NodeKeyReader reader = key_reader_of(g);
  TypeTally tally;
  for (std::uint32_t n : reader.nodes_of_type(type))
    if (std::optional<Value> v = reader.node_value(n, property)) tally.see(declared, *v);
  if (tally.count > 0) return type_in_data(type, property, declared, tally, false);
  g.constraint_registries.ddl_property_type_constraints[type][property] = declared;
  return std::nullopt;
}

std::optional<ConstraintFinding> declare_relationship_not_null(DirGraph& g, const std::string& type,
                                                               const std::string& property) {
  std::uint64_t missing = 0;
  for_each_relationship_value(g, type, property, [&](const std::optional<Value>& v) {
    if (!v || v->is_null()) ++missing;
  });
  if (missing > 0) {
    ConstraintFinding f;
    f.node_type = type;
    f.properties = {property};
    f.detail.v = FindingDetail::MissingInData{missing};
    f.on_relationship = true;
    f.kind = ConstraintKind::NotNull;
    return f;
  }
  g.constraint_registries.rel_ddl_not_null_constraints.insert({type, property});
  return std::nullopt;
}

std::optional<ConstraintFinding> declare_relationship_property_type(DirGraph& g, const std::string& type,
                                                                    const std::string& property,
                                                                    DeclaredPropertyType declared) {
  TypeTally tally;
  for_each_relationship_value(g, type, property, [&](const std::optional<Value>& v) {
    if (v) tally.see(declared, *v);
  });
  if (tally.count > 0) return type_in_data(type, property, declared, tally, true);
  g.constraint_registries.rel_ddl_property_type_constraints[type][property] = declared;
  return std::nullopt;
}

}  // namespace tessel
