// The valid-time guard of a query: per node label and relationship type the
// statement reaches, the two properties that bound an element's validity and
// how the to bound is read, with their interned keys so that rows are tested
// without name lookups. The planner builds it from the graph's validity
// declarations when it settles a FOR VALID_TIME AS OF context (written, from
// valid_at=, or the graph's default) and attaches it to the query and to
// each nested query (UNION arms, CALL { } bodies); the merged guard is the
// union of those, which EXPLAIN and the result's valid-time echo name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher {

struct GuardBounds {
  std::string from;
  InternedKey from_key;
  temporal::Convention convention = temporal::Convention::Closed;
  std::string to;
  InternedKey to_key;
  friend bool operator==(const GuardBounds&, const GuardBounds&) = default;
};

struct NodeGuard {
  std::string label;
  GuardBounds bounds;
  friend bool operator==(const NodeGuard&, const NodeGuard&) = default;
};

struct EdgeGuard {
  std::string rel_type;
  InternedKey rel_key;
  std::optional<std::string> source_type;
  InternedKey source_type_key;  // meaningful with a source type
  GuardBounds bounds;
  friend bool operator==(const EdgeGuard&, const EdgeGuard&) = default;
};

struct GuardTemplate {
  std::vector<NodeGuard> nodes;
  std::vector<EdgeGuard> edges;
  bool empty() const { return nodes.empty() && edges.empty(); }
  friend bool operator==(const GuardTemplate&, const GuardTemplate&) = default;
};

// The union of the guards of a query and its nested queries, and the names
// of its targets: "(:L)", "[:T]" or "[:T from :S]", node guards first.
struct MergedGuard {
  std::shared_ptr<const GuardTemplate> template_;
  std::vector<std::string> target_names;
};

// "(:L [from, to] closed)", "[:T [from, to] half_open]" and
// "[:T from :S [from, to] closed]", joined by ", "; an empty template reads
// "no declared targets".
std::string describe_declared_targets(const GuardTemplate& guard);

// What a statement can reach: the labels and relationship types its
// patterns name, in first-seen order, and whether it can reach nodes of
// every label or relationships of every type (an unlabelled node, an
// untyped relationship, a graph algorithm, an embedding query).
struct GuardScope {
  std::vector<std::string> labels;
  bool all_labels = false;
  std::vector<std::string> relationship_types;
  bool all_relationship_types = false;

  void add_label(std::string_view label);
  void add_relationship_type(std::string_view type);
};

// Whether a label is a secondary label that some node carries.
using SecondaryLabelTest = std::function<bool(const std::string&)>;

// One node guard per declared label in scope and one edge guard per
// declared relationship type in scope, in the registry's listing order
// (node labels, then relationship types, keyed before unkeyed). With
// secondary labels in use, a node declaration is in scope whenever its label
// or a label in scope is a secondary label that some node carries, since a
// node reached through it may be of any type. Refuses a relationship type
// in scope that holds several declarations without a source type, naming
// `context`.
MessageOr<GuardTemplate> build_guard_template(const temporal::ValidityRegistry& declarations, const GuardScope& scope,
                                              bool uses_secondary_labels, const SecondaryLabelTest& carried_secondary,
                                              std::string_view context);

// The template over every declaration of the graph, for FOR VALID_TIME AS OF.
MessageOr<GuardTemplate> graph_guard_template(const temporal::ValidityRegistry& declarations);

// The guards of the query and its nested queries in clause order: every
// node guard of a label not yet present and every edge guard of a (type,
// source type) pair not yet present.
GuardTemplate merge_query_guards(const CypherQuery& query);
std::shared_ptr<const MergedGuard> build_merged_guard(const CypherQuery& query);
// Removes the guard of the query and of every nested query.
void strip_query_guards(CypherQuery& query);

}  // namespace tessel::cypher
