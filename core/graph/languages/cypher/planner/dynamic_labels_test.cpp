/*
 * Tests the substitution of label and type parameters on syntax trees built by hand, with no
 * parser involved. Each test builds clauses holding "$name" placeholders and the matching
 * parameter records, runs resolve_dynamic_labels on them, and then reads the rewritten fields or
 * the error text. Since the call changes its clauses in place, each scenario gets a clause list of
 * its own.
 */
#include "graph/languages/cypher/planner/dynamic_labels.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// Builds a node with both halves that the resolver expects: the placeholder text as its type and a
// record naming the parameter. The placeholder sits in the type field, which matches slot 0, the
// default.
NodePattern param_node(std::string var_name, std::string p, std::uint64_t slot = 0) {
  NodePattern n = node(var_name, "$" + p);
  n.label_params.push_back(ParamLabel{slot, p});
  return n;
}

// Reads the error without testing for one, so it must be given a failed result.
std::string message(const Result<void>& r) { return r.error().to_string(); }

TEST(DynamicLabels, NodeLabelFromParameter) {
  ParamMap params{{"lab", Value("Person")}};
  std::vector<Clause> clauses{match({path({param_node("n", "lab")})}), ret({item(var("n"))})};
  ASSERT_TRUE(resolve_dynamic_labels(clauses, params).ok());
  const NodePattern& n = *clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node();
  EXPECT_EQ(n.node_type, "Person");
  EXPECT_TRUE(n.label_params.empty());

  // A new list is needed because the first call emptied the parameter records; running on the old
  // list would look up nothing and could not fail.
  std::vector<Clause> again{match({path({param_node("n", "lab")})})};
  auto wrong = resolve_dynamic_labels(again, ParamMap{{"lab", Value(std::int64_t{5})}});
  EXPECT_EQ(message(wrong),
            "Cypher execution error: Parameter $lab is used as a label or relationship type, so it must be a "
            "string, but a Int64 was supplied.");
  std::vector<Clause> third{match({path({param_node("n", "lab")})})};
  EXPECT_EQ(message(resolve_dynamic_labels(third, {})),
            "Cypher execution error: Missing parameter: $lab (used as a label or relationship type)");
}

// Covers the slot rules side by side: lists of alternatives, extra labels, and single types. Names
// and values differ only by case or text, so a value written to the wrong slot shows up in the
// comparisons.
TEST(DynamicLabels, AlternativesExtraLabelsAndTypes) {
  NodePattern alt = node("n", "A");
  alt.alt_labels = std::vector<std::string>{"A", "$b"};
  // Slot 1 of an alternatives list is its second entry, so "$b" becomes "B" while node_type keeps
  // "A".
  alt.label_params.push_back(ParamLabel{1, "b"});
  NodePattern first = node("m", "$a");
  first.alt_labels = std::vector<std::string>{"$a", "B"};
  // Slot 0 of an alternatives list has to reach two places, the first entry and node_type, and
  // both are checked below.
  first.label_params.push_back(ParamLabel{0, "a"});
  NodePattern extra = node("x", "Base");
  extra.extra_labels = {"$e"};
  // Without alternatives, slot 1 means the first extra label, so "E" lands in extra_labels[0] and
  // the type stays "Base".
  extra.label_params.push_back(ParamLabel{1, "e"});
  EdgePattern multi = edge(std::nullopt, "X");
  multi.connection_types = std::vector<std::string>{"X", "$t"};
  multi.type_params.push_back(ParamLabel{1, "t"});
  EdgePattern single = edge("r", "$t");
  single.type_params.push_back(ParamLabel{0, "t"});

  std::vector<Clause> clauses{match({path({alt, multi, first}), path({extra, single, node("y")})})};
  ParamMap params{{"a", Value("A")}, {"b", Value("B")}, {"e", Value("E")}, {"t", Value("KNOWS")}};
  ASSERT_TRUE(resolve_dynamic_labels(clauses, params).ok());
  const auto& pats = clauses[0].as<Clause::Match>()->clause.patterns;
  EXPECT_EQ(*pats[0].elements[0].node()->alt_labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(pats[0].elements[0].node()->node_type, "A");
  EXPECT_EQ(*pats[0].elements[1].edge()->connection_types, (std::vector<std::string>{"X", "KNOWS"}));
  EXPECT_EQ(pats[0].elements[2].node()->node_type, "A");
  EXPECT_EQ((*pats[0].elements[2].node()->alt_labels)[0], "A");
  EXPECT_EQ(pats[1].elements[0].node()->extra_labels, std::vector<std::string>{"E"});
  EXPECT_EQ(pats[1].elements[1].edge()->connection_type, "KNOWS");
}

TEST(DynamicLabels, InlineMapParametersMustBeSupplied) {
  NodePattern n = node("n");
  n.properties = PropertyMap{};
  n.properties->emplace("id", PropertyPredicate::EqualsParam{"x"});
  n.properties->emplace("name", PropertyPredicate::EqualsParam{"a"});
  std::vector<Clause> clauses{match({path({n})})};
  // Both $x and $a are missing. The error names $a because the smallest parameter name wins,
  // whatever the order of the property keys.
  EXPECT_EQ(message(resolve_dynamic_labels(clauses, {})), "Cypher execution error: Missing parameter: $a");
  std::vector<Clause> ok_clauses{match({path({n})})};
  // Integer values are accepted, since inline map parameters only have to be present; the string
  // rule applies to labels and types.
  EXPECT_TRUE(resolve_dynamic_labels(ok_clauses, ParamMap{{"a", Value(1)}, {"x", Value(2)}}).ok());

  // CREATE property maps are not checked here.
  CreateNodePattern cn;
  cn.properties.emplace_back("id", param("x"));
  std::vector<Clause> create{Clause::Create{CreateClause{{CreatePattern{{cn}}}}}};
  EXPECT_TRUE(resolve_dynamic_labels(create, {}).ok());
}

// Runs one clause list through the write clauses, a WHERE and the nested bodies, to show that the
// walk reaches parameter records at each of these depths.
TEST(DynamicLabels, WriteClausesPredicatesAndNestedQueries) {
  CreateNodePattern cn;
  cn.label = "$lab";
  cn.label_params.push_back(ParamLabel{0, "lab"});
  CreateEdgePattern ce;
  ce.connection_type = "$t";
  ce.type_param = "t";
  SetItem set_label{SetItem::Label{"n", "$extra", "extra"}};
  RemoveItem remove_label{RemoveItem::Label{"n", "$lab", "lab"}};
  MergeClause merge;
  merge.pattern = CreatePattern{{cn}};
  merge.on_create = std::vector<SetItem>{set_label};

  // The parameter sits on an edge inside an EXISTS pattern, so it is reached only if the predicate
  // walk descends into patterns.
  Predicate::Exists exists;
  EdgePattern pe = edge(std::nullopt, "$t");
  pe.type_params.push_back(ParamLabel{0, "t"});
  exists.patterns.push_back(path({node("n"), pe, node(std::nullopt)}));
  exists.pattern_groups = {0};
  Predicate check = Predicate::LabelCheck{"n", "$lab", std::string("lab")};

  CypherQuery arm = query({Clause::Create{CreateClause{{CreatePattern{{cn, ce, CreateNodePattern{}}}}}}});
  Clause::Foreach loop{"x", list({}), {Clause::Set{SetClause{{set_label}}}}};

  // The EXISTS is the right side of an AND, the SET sits inside a FOREACH body, and the CREATE
  // belongs to a UNION arm, so each needs a different recursive step.
  std::vector<Clause> clauses{Clause::Merge{merge}, Clause::Remove{RemoveClause{{remove_label}}},
                              where(and_(check, Predicate(exists))), loop,
                              Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}};
  ParamMap params{{"lab", Value("L")}, {"t", Value("T")}, {"extra", Value("X")}};
  ASSERT_TRUE(resolve_dynamic_labels(clauses, params).ok());
  const auto& m = clauses[0].as<Clause::Merge>()->clause;
  EXPECT_EQ(m.pattern.elements[0].node()->label, "L");
  EXPECT_EQ(std::get<SetItem::Label>((*m.on_create)[0].data).label, "X");
  EXPECT_EQ(std::get<RemoveItem::Label>(clauses[1].as<Clause::Remove>()->clause.items[0].data).label, "L");
  const auto& w = clauses[2].as<Clause::Where>()->clause.predicate.as<Predicate::And>();
  EXPECT_EQ(w->left->as<Predicate::LabelCheck>()->label, "L");
  // The record must be gone as well as the label replaced, or the check would still count as
  // dynamic.
  EXPECT_FALSE(w->left->as<Predicate::LabelCheck>()->label_param.has_value());
  EXPECT_EQ(w->right->as<Predicate::Exists>()->patterns[0].elements[1].edge()->connection_type, "T");
  EXPECT_EQ(
      std::get<SetItem::Label>(clauses[3].as<Clause::Foreach>()->body[0].as<Clause::Set>()->clause.items[0].data).label,
      "X");
  const auto& arm_create = clauses[4].as<Clause::Union>()->clause.query->clauses[0].as<Clause::Create>()->clause;
  EXPECT_EQ(arm_create.patterns[0].elements[1].edge()->connection_type, "T");
}

// Pins down that ORDER BY items are left alone. The parameter $t is not supplied, so the call
// would fail if the walk entered the pattern comprehension; instead it succeeds and the
// placeholder stays.
TEST(DynamicLabels, OrderByIsNotVisited) {
  Expression::PatternComprehension pc;
  EdgePattern pe = edge(std::nullopt, "$t");
  pe.type_params.push_back(ParamLabel{0, "t"});
  pc.pattern = Child<Pattern>(path({node("n"), pe, node("m")}));
  pc.map_expr = Child<Expression>(var("m"));
  std::vector<Clause> clauses{Clause::OrderBy{OrderByClause{{OrderItem{Child<Expression>(Expression(pc)), true, {}}}}}};
  ASSERT_TRUE(resolve_dynamic_labels(clauses, {}).ok());
  const auto* kept =
      clauses[0].as<Clause::OrderBy>()->clause.items[0].expression->as<Expression::PatternComprehension>();
  EXPECT_EQ(kept->pattern->elements[1].edge()->connection_type, "$t");
}

}  // namespace
}  // namespace tessel::cypher
