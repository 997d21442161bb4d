// Which written relationship properties touch a governed bound: the keyed
// declaration of the source type alone, else every unkeyed one.
#include "graph/dir_graph/declared_bounds.h"

#include <gtest/gtest.h>

#include <vector>

#include "graph/dir_graph/validity_registry.h"

namespace tessel::temporal {
namespace {

TemporalConfig bounds(const char* from, const char* to, std::optional<std::string> source = std::nullopt) {
  return TemporalConfig{from, to, Convention::Closed, std::move(source), std::nullopt};
}

std::vector<InternedKey> keys(std::initializer_list<const char*> names) {
  std::vector<InternedKey> out;
  for (const char* n : names) out.push_back(name_key(n));
  return out;
}

TEST(DeclaredBounds, RelationshipBoundKeysFollowTheGoverningDeclarations) {
  DirGraph g = DirGraph::create();
  // Two unkeyed declarations (an older graph) and one keyed to Person whose
  // from and to are one property.
  g.validity.edge_configs["R"] = {bounds("f", "t"), bounds("f", "u"), bounds("day", "day", "Person")};
  using Lists = std::pair<std::vector<InternedKey>, std::vector<InternedKey>>;
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string_view> source;
    std::optional<Lists> want;
  };
  const Case cases[] = {
      {"keyed to the source type", "R", "Person", Lists{keys({"day"}), keys({"day"})}},
      {"another source type", "R", "Team", Lists{keys({"f"}), keys({"f", "t", "u"})}},
      {"no source type", "R", std::nullopt, Lists{keys({"f"}), keys({"f", "t", "u"})}},
      {"an undeclared type", "S", "Person", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relationship_bound_keys(g, c.type, c.source), c.want);
  }
  // Only a keyed declaration, for another source type: nothing applies.
  g.validity.edge_configs["K"] = {bounds("f", "t", "Person")};
  EXPECT_EQ(relationship_bound_keys(g, "K", "Team"), std::nullopt);
}

}  // namespace
}  // namespace tessel::temporal
