// Index routes of the node scan: the candidates of one node type that the
// graph's indexes can name for a pattern's property map, before any node is
// visited.
//
// The id index answers "id" (and the type's id alias) for Equals, a supplied
// EqualsParam and In; an equality property index answers the same kinds on
// its property; a range index answers the ordering and Range tests. The first
// predicate that an index answers supplies the candidates; they come back
// ascending, each once, and already tested against the whole map, so a route
// never admits a node that the scan would refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

// None when no predicate of the map is index-backed for the type.
std::optional<std::vector<NodeIdx>> typed_index_candidates(const PatternMatcher& matcher, std::string_view type,
                                                           const PropertyMap& properties);

// What typed_index_candidates answers for the map {id: value} of `type`,
// for many values at once: the id index is probed in one pass and each node
// it names is checked as the map test checks it (a live node of the type
// whose id equals the value). Unsettled where the pass does not answer (a
// value that is not an integer where integers and floats agree exactly, a
// type whose "id" names another field, a valid-time mask): the caller asks
// typed_index_candidates for those.
struct IdProbe {
  enum class Kind : std::uint8_t { Unsettled, Missing, Found };
  Kind kind = Kind::Unsettled;
  NodeIdx node = 0;
};
std::vector<IdProbe> typed_id_probes(const PatternMatcher& matcher, std::string_view type,
                                     std::span<const Value* const> values);

// A pattern without a label whose map holds "id" = value (or a supplied
// parameter): the nodes of that id in every node type, ascending, tested
// against the whole map. None when the route does not apply.
std::optional<std::vector<NodeIdx>> id_route_candidates(const PatternMatcher& matcher, const PropertyMap& properties);

// On a disk graph, the nodes current persisted bundles hold for the WHERE's
// text tests on the pattern's labelled node variables (`v.p = text`,
// `text = v.p`, `v.p STARTS WITH text`; text a literal or a supplied
// parameter; conjuncts of the top-level AND). A bundle keys each node by the
// text the WHERE reads for it, so these are every node that can pass such a
// test; the scan still tests the pattern and the WHERE in full. Null when
// no test is answered.
std::shared_ptr<const NamedCandidates> persisted_where_candidates(const DirGraph& g, const QueryParameters& params,
                                                                  const Pattern& pattern, const Predicate& where);

// The nodes of `type` that an equality index names for `v.property = value`
// with any of `values`, as a WHERE compares them: every node of the type
// whose property can equal one of the values is among them (nodes of other
// types may be too). None when no index answers exactly what the WHERE
// reads: the name reads the node type or a spatial key of the type, a value
// has no exact key form, index work is pending, or neither an equality index
// nor, on a disk graph, a current persisted bundle serves the pair.
std::optional<std::vector<NodeIdx>> where_equality_index_nodes(const DirGraph& g, std::string_view type,
                                                               std::string_view property,
                                                               const std::vector<Value>& values);

// Whether some predicate of the map on (type, property) can use an index.
bool has_property_index(const DirGraph& g, std::string_view type, std::string_view property);

// The node types a scan of a managed label can be answered from, one index
// probe per type: the ontology classes below the label (in name order), then
// the label itself, each kept when it is a node type holding nodes; each must
// have an index on every key but "id" and "title". None when the label is
// not managed, is managed open (it has carriers outside its closure), no
// type is left, or a type lacks an index.
std::optional<std::vector<std::string>> closure_probe_types(const DirGraph& g, std::string_view label,
                                                            const std::vector<std::string>& keys);

// On a disk graph, the nodes a current global bundle holds for a text the
// map compares a property with (=, a literal or a supplied parameter) or a
// prefix it asks (STARTS WITH), ascending, each tested against the whole
// map; with `type`, only the nodes of that type. A bundle serves only a
// property every node type reads as itself (not an id or title alias, nor a
// name a node answers in place of a stored value). None when no predicate
// is served.
std::optional<std::vector<NodeIdx>> global_index_candidates(const PatternMatcher& matcher, const std::string* type,
                                                            const PropertyMap& properties);

}  // namespace tessel::cypher::exec
