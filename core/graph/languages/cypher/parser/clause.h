// Clause records of a parsed Cypher query and of its plan.
//
// A query is an ordered list of Clause. Kinds 0..21 are written clauses that
// the parsers build; kinds 22..42 are fused operators that only optimizer
// passes build, each keeping the records it replaced. Planner hints
// (limit_hint, distinct_node_hint, node_anchors, group_limit_hint,
// lazy_eligible, consume_source) are empty in every parsed clause.
//
// All records are plain owned values and copy deeply. Switch on kind().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/parser/pattern.h"

namespace tessel::cypher {

struct CypherQuery;  // query.h

struct WhereClause {
  Predicate predicate;
};

struct DistinctNodeHint {
  std::string var;
  bool aggregate_only = false;
};

// Which clause a match runs for: its budget messages name that clause.
// Subquery: the patterns of a COUNT subquery or a pattern comprehension.
enum class MatchOrigin : std::uint8_t { Match = 0, Optional = 1, Exists = 2, Subquery = 3 };

struct MatchClause {
  std::vector<Pattern> patterns;
  std::vector<PathAssignment> path_assignments;
  std::optional<std::uint64_t> limit_hint;
  // A LIMIT given by a parameter, kept after the MATCH: the parameter's
  // value, when it is a positive integer, caps the MATCH as limit_hint does.
  std::optional<std::string> limit_param;
  std::optional<DistinctNodeHint> distinct_node_hint;
  std::optional<WhereClause> where_clause;  // only OPTIONAL MATCH fills it when parsing
  std::vector<std::pair<std::string, std::uint32_t>> node_anchors;
  MatchOrigin origin = MatchOrigin::Match;
};

struct ReturnItem {
  Expression expression;
  std::optional<std::string> alias;
  std::optional<std::string> display;  // the expression as written, when no alias was given
};

struct ReturnClause {
  std::vector<ReturnItem> items;
  bool distinct = false;
  std::optional<Predicate> having;
  bool lazy_eligible = false;
  std::optional<std::uint64_t> group_limit_hint;
  // Set by the planner when an item is `*`: the names in scope as the query
  // wrote them, so that `*` lists its columns in one order whatever route
  // bound the rows.
  std::optional<std::vector<std::string>> star_order;
};

struct WithClause {
  std::vector<ReturnItem> items;
  bool distinct = false;
  std::optional<WhereClause> where_clause;
  std::optional<std::uint64_t> group_limit_hint;
  std::optional<std::vector<std::string>> star_order;  // as ReturnClause's
};

struct OrderByClause {
  std::vector<OrderItem> items;
};

struct SkipClause {
  Expression count;
};

struct LimitClause {
  Expression count;
};

struct UnwindClause {
  Expression expression;
  std::string alias;
  bool consume_source = false;
};

struct LoadCsvClause {
  bool with_headers = false;
  Expression source;
  std::string variable;
  std::optional<std::uint8_t> field_terminator;
};

enum class UnionKind : std::uint8_t { Union = 0, Intersect = 1, Except = 2 };

struct UnionClause {
  bool all = false;
  Child<CypherQuery> query;  // the right-hand arm
  UnionKind kind = UnionKind::Union;
};

struct CreateNodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> label;
  std::vector<std::string> extra_labels;
  std::vector<std::pair<std::string, Expression>> properties;
  std::vector<ParamLabel> label_params;
};

enum class CreateDirection : std::uint8_t { Outgoing = 0, Incoming = 1 };

struct CreateEdgePattern {
  std::optional<std::string> variable;
  std::string connection_type;
  CreateDirection direction = CreateDirection::Outgoing;
  std::vector<std::pair<std::string, Expression>> properties;
  std::optional<std::string> type_param;
};

struct CreateElement {
  std::variant<CreateNodePattern, CreateEdgePattern> data;
  CreateElement() : data(CreateNodePattern{}) {}
  CreateElement(CreateNodePattern n) : data(std::move(n)) {}  // NOLINT: implicit
  CreateElement(CreateEdgePattern e) : data(std::move(e)) {}  // NOLINT: implicit
  bool is_node() const { return data.index() == 0; }
  const CreateNodePattern* node() const { return std::get_if<CreateNodePattern>(&data); }
  CreateNodePattern* node() { return std::get_if<CreateNodePattern>(&data); }
  const CreateEdgePattern* edge() const { return std::get_if<CreateEdgePattern>(&data); }
  CreateEdgePattern* edge() { return std::get_if<CreateEdgePattern>(&data); }
};

struct CreatePattern {
  std::vector<CreateElement> elements;  // node, relationship, node, ...
};

struct CreateClause {
  std::vector<CreatePattern> patterns;
};

// One step below a property in SET n.p[0].k = ...
struct PathSegment {
  struct Index {
    Expression index;
  };
  struct Field {
    std::string name;
  };
  std::variant<Index, Field> data;
};

struct SetItem {
  struct Property {
    std::string variable;
    std::string property;
    std::vector<PathSegment> path;
    Expression expression;
  };
  struct Label {
    std::string variable;
    std::string label;
    std::optional<std::string> label_param;
  };
  struct Map {
    std::string variable;
    Expression expression;
    bool replace = false;  // SET n = map replaces; SET n += map merges
  };
  std::variant<Property, Label, Map> data;
};

struct SetClause {
  std::vector<SetItem> items;
};

struct DeleteClause {
  bool detach = false;
  std::vector<Expression> expressions;
};

struct RemoveItem {
  struct Label {
    std::string variable;
    std::string label;
    std::optional<std::string> label_param;
  };
  struct Property {
    std::string variable;
    std::string property;
  };
  std::variant<Label, Property> data;
};

struct RemoveClause {
  std::vector<RemoveItem> items;
};

struct MergeClause {
  CreatePattern pattern;
  std::optional<std::vector<SetItem>> on_create;
  std::optional<std::vector<SetItem>> on_match;
};

struct YieldItem {
  std::string name;
  std::optional<std::string> alias;
};

struct CallClause {
  std::string procedure_name;
  std::vector<std::pair<std::string, Expression>> parameters;
  std::vector<YieldItem> yield_items;
};

enum class IndexType : std::uint8_t {
  Unspecified = 0,
  Range = 1,
  Text = 2,
  Point = 3,
  Fulltext = 4,
  Vector = 5,
  Lookup = 6,
};

struct IndexTarget {
  struct Node {
    std::optional<std::string> variable;
    std::string label;
  };
  struct Relationship {
    std::optional<std::string> variable;
    std::string rel_type;
  };
  std::variant<Node, Relationship> data;
};

struct CreateIndex {
  std::optional<std::string> name;
  IndexType index_type = IndexType::Unspecified;
  bool if_not_exists = false;
  IndexTarget target;
  std::vector<std::string> properties;
  bool has_options = false;
};

struct IndexSelector {
  struct Name {
    std::string name;
  };
  struct Descriptor {
    IndexTarget target;
    std::vector<std::string> properties;
  };
  std::variant<Name, Descriptor> data;
};

struct DropIndex {
  IndexSelector selector;
  bool if_exists = false;
};

struct ConstraintRequirement {
  struct Unique {};
  struct NotNull {};
  struct Key {};
  struct PropertyType {
    std::string type_name;
  };
  std::variant<Unique, NotNull, Key, PropertyType> data;
};

struct CreateConstraint {
  std::optional<std::string> name;
  bool if_not_exists = false;
  IndexTarget target;
  std::vector<std::string> properties;
  ConstraintRequirement requirement;
};

struct ConstraintCommand {
  struct Create {
    CreateConstraint constraint;
  };
  struct Drop {
    std::string name;
    bool if_exists = false;
  };
  struct Show {};
  std::variant<Create, Drop, Show> data;
};

struct SchemaCommand {
  struct ShowOntology {};
  struct CreateIndex {
    cypher::CreateIndex index;
  };
  struct UnsupportedIndexType {
    IndexType index_type = IndexType::Unspecified;
    std::optional<std::string> name;
  };
  struct DropIndex {
    cypher::DropIndex drop;
  };
  struct ShowIndexes {};
  struct ShowProcedures {
    std::vector<YieldItem> yield_items;
  };
  struct ShowFunctions {
    std::vector<YieldItem> yield_items;
  };
  struct Constraint {
    ConstraintCommand command;
  };
  std::variant<ShowOntology, CreateIndex, UnsupportedIndexType, DropIndex, ShowIndexes, ShowProcedures, ShowFunctions,
               Constraint>
      data;
};

// Which outer variables a CALL { } body sees.
struct ImportScope {
  struct Legacy {
    std::vector<std::string> names;
  };  // CALL { WITH x ... }
  struct Named {
    std::vector<std::string> names;
  };                // CALL (a, b) { ... }
  struct All {};    // CALL (*) { ... }
  struct Empty {};  // CALL () { ... }
  std::variant<Legacy, Named, All, Empty> data;
};

// ---- planner operator records (kinds 22..42) ----

struct FusedSortKey {
  Expression expression;
  bool ascending = true;
  NullsOrder nulls = NullsOrder::Last;
  std::optional<std::uint64_t> return_item;
};

// (item index, descending, limit)
struct TopKTriple {
  std::uint64_t item_index = 0;
  bool descending = false;
  std::uint64_t limit = 0;
};

struct AggregateTopK {
  std::uint64_t limit = 0;
  bool descending = false;
};

struct ChainGroupKey {
  std::uint64_t position = 0;
  Expression key;
  std::string key_alias;
  bool key_first = false;
};

enum class SpatialProbeKind : std::uint8_t { Location = 0, Centroid = 1 };
enum class AnchorDirection : std::uint8_t { Outgoing = 0, Incoming = 1 };

struct ValidAtJoin {
  MatchClause match_clause;
  WhereClause where_clause;
  std::string var;
  std::string label;
  Expression instant;
  std::optional<std::pair<std::string, std::string>> named_bounds;  // (from, to)
  std::optional<Predicate> residual;
  std::optional<std::string> count_alias;
};

struct Clause {
  // Written clauses, kinds 0..21.
  struct Match {
    MatchClause clause;
  };
  struct OptionalMatch {
    MatchClause clause;
  };
  struct Where {
    WhereClause clause;
  };
  struct Filter {
    WhereClause clause;
  };
  struct Return {
    ReturnClause clause;
  };
  struct Finish {};
  struct With {
    WithClause clause;
  };
  struct OrderBy {
    OrderByClause clause;
  };
  struct Skip {
    SkipClause clause;
  };
  struct Limit {
    LimitClause clause;
  };
  struct Unwind {
    UnwindClause clause;
  };
  struct LoadCsv {
    LoadCsvClause clause;
  };
  struct Union {
    UnionClause clause;
  };
  struct Create {
    CreateClause clause;
  };
  struct Set {
    SetClause clause;
  };
  struct Delete {
    DeleteClause clause;
  };
  struct Remove {
    RemoveClause clause;
  };
  struct Merge {
    MergeClause clause;
  };
  struct Foreach {
    std::string variable;
    Expression list;
    std::vector<Clause> body;
  };
  struct Call {
    CallClause clause;
  };
  struct Schema {
    SchemaCommand command;
  };
  struct CallSubquery {
    ImportScope import;
    Child<CypherQuery> body;
  };

  // Fused operators, kinds 22..42.
  struct FusedOptionalMatchAggregate {
    MatchClause match_clause;
    WithClause with_clause;
  };
  struct FusedVectorScoreTopK {
    ReturnClause return_clause;
    std::uint64_t score_item_index = 0;
    Expression score_call;
    bool descending = false;
    std::uint64_t limit = 0;
    bool non_null_only = false;
  };
  struct FusedTextBm25TopK {
    ReturnClause return_clause;
    std::uint64_t score_item_index = 0;
    Expression score_call;
    std::vector<FusedSortKey> sort_keys;
    std::uint64_t limit = 0;
  };
  struct FusedMatchReturnAggregate {
    MatchClause match_clause;
    ReturnClause return_clause;
    std::optional<TopKTriple> top_k;
    std::optional<TopKTriple> candidate_emit;
    bool distinct_count = false;
  };
  struct FusedMatchWithAggregate {
    MatchClause match_clause;
    WithClause with_clause;
    std::optional<MatchClause> secondary_match;
    std::optional<AggregateTopK> top_k;
    bool distinct_count = false;
  };
  struct FusedOrderByTopK {
    ReturnClause return_clause;
    std::vector<FusedSortKey> sort_keys;
    std::uint64_t limit = 0;
  };
  struct FusedCountAll {
    std::string alias;
  };
  struct FusedCountAllEdges {
    std::string alias;
  };
  struct FusedCountByType {
    std::string type_alias;
    std::string count_alias;
    bool type_as_list = false;
  };
  struct FusedCountEdgesByType {
    std::string type_alias;
    std::string count_alias;
  };
  struct FusedCountTypedNode {
    std::string node_type;
    std::string alias;
  };
  struct FusedCountLabelUnion {
    std::vector<std::string> labels;
    std::string alias;
  };
  struct FusedCountTypedEdge {
    std::string edge_type;
    std::string alias;
    bool undirected = false;
  };
  struct FusedCountAnchoredEdges {
    Value anchor_val;
    AnchorDirection anchor_direction = AnchorDirection::Outgoing;
    std::optional<std::vector<std::string>> edge_types;
    std::string alias;
  };
  struct FusedChainPathCount {
    Pattern pattern;
    bool overlapping_types = false;
    std::string alias;
  };
  struct FusedChainDistinctCount {
    Pattern pattern;
    std::uint64_t target = 0;
    std::string alias;
    std::optional<ChainGroupKey> group;
  };
  struct FusedChainGroupedPathCount {
    Pattern pattern;
    std::string alias;
    ChainGroupKey group;
  };
  struct FusedNodeScanAggregate {
    MatchClause match_clause;
    std::optional<Predicate> where_predicate;
    ReturnClause return_clause;
  };
  struct FusedNodeScanTopK {
    MatchClause match_clause;
    std::optional<Predicate> where_predicate;
    ReturnClause return_clause;
    std::vector<FusedSortKey> sort_keys;
    std::uint64_t limit = 0;
  };
  struct SpatialJoin {
    std::string container_var;
    std::string probe_var;
    std::string container_type;
    std::string probe_type;
    SpatialProbeKind probe_kind = SpatialProbeKind::Location;
    std::optional<Predicate> remainder;
    // The clauses the join replaced, as written: the route taken when a
    // node's spatial data could make the test fail rather than decide it.
    std::vector<Clause> general_route;
  };
  struct FusedValidAtJoin {
    Child<ValidAtJoin> join;
  };

  using Data =
      std::variant<Match, OptionalMatch, Where, Filter, Return, Finish, With, OrderBy, Skip, Limit, Unwind, LoadCsv,
                   Union, Create, Set, Delete, Remove, Merge, Foreach, Call, Schema, CallSubquery,
                   FusedOptionalMatchAggregate, FusedVectorScoreTopK, FusedTextBm25TopK, FusedMatchReturnAggregate,
                   FusedMatchWithAggregate, FusedOrderByTopK, FusedCountAll, FusedCountAllEdges, FusedCountByType,
                   FusedCountEdgesByType, FusedCountTypedNode, FusedCountLabelUnion, FusedCountTypedEdge,
                   FusedCountAnchoredEdges, FusedChainPathCount, FusedChainDistinctCount, FusedChainGroupedPathCount,
                   FusedNodeScanAggregate, FusedNodeScanTopK, SpatialJoin, FusedValidAtJoin>;
  Data data;

  Clause() : data(Finish{}) {}
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  Clause(const Clause&);
  Clause(Clause&&) noexcept;
  Clause& operator=(const Clause&);
  Clause& operator=(Clause&&) noexcept;
  ~Clause();
  template <class K>
  requires is_alternative_v<std::remove_cvref_t<K>, Data> Clause(K&& k)
      : data(std::forward<K>(k)) {}  // NOLINT: implicit from a kind

  // The kind's fixed number, 0..42.
  std::size_t kind() const { return data.index(); }
  bool is_planner_only() const { return data.index() >= 22; }
  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
  template <class K>
  K* as() {
    return std::get_if<K>(&data);
  }
};

inline constexpr std::size_t kClauseKindCount = 43;
static_assert(std::variant_size_v<Clause::Data> == kClauseKindCount);

// The kind's name ("Match", "FusedCountAll", ...).
std::string_view clause_kind_name(std::size_t kind);

std::string debug_string(const Clause& c);
std::string debug_string(const std::vector<Clause>& clauses);

}  // namespace tessel::cypher

#include "graph/languages/cypher/parser/query.h"  // completes CypherQuery for users of the clauses
