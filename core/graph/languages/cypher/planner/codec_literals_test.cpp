/*
 * Checks which literals the decoding pass rewrites and which it must leave, using a codec on
 * property id that turns text with the prefix Q into an integer. Each test builds clauses by hand
 * with the test builders, runs the pass over the list once, then reads the same clauses back, as
 * the rewrite happens in place. A decoded literal shows up as an integer, an untouched one as its
 * original text.
 */
#include "graph/languages/cypher/planner/codec_literals.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

class CodecLiterals : public ::testing::Test {
 protected:
  // Declared before the map because members are initialised in declaration order and the map is
  // built from this vector.
  std::vector<ValueCodec> codecs{ValueCodec{"id", PrefixCodec{"Q", CodecStoredType::Int}}};
  CodecMap map = build_codec_map(codecs);

  // Requires a literal that holds an integer.
  static std::int64_t int_of(const Expression& e) { return *e.as<Expression::Literal>()->value.as_int(); }
  // False when the literal no longer holds text, so a literal decoded by mistake fails the
  // expectation.
  static bool is_text(const Expression& e, std::string_view s) {
    const auto* v = e.as<Expression::Literal>()->value.as_string();
    return v && *v == s;
  }
};

TEST_F(CodecLiterals, WherePredicatesDecodeEqualityAndMembershipOnly) {
  // The variable x in the list has no value to decode; the literals around it still must be.
  Predicate p = or_(eq(prop("n", "id"), lit(Value("Q42"))),
                    in_list(prop("n", "id"), {lit(Value("Q1")), lit(Value("Q2")), var("x")}));
  // Three tests that must survive: a prefix match and an order test on id, and an equality on
  // name, which has no codec.
  Predicate untouched = and_(
      Predicate::StartsWith{Child<Expression>(prop("n", "id")), Child<Expression>(lit(Value("Q4")))},
      and_(cmp(prop("n", "id"), ComparisonOp::LessThan, lit(Value("Q9"))), eq(prop("n", "name"), lit(Value("Q42")))));
  // The literal stands on the left, which exercises the fallback to the right side's codec.
  Predicate swapped = cmp(lit(Value("Q5")), ComparisonOp::NotEquals, prop("n", "id"));
  std::vector<Clause> clauses{where(p), where(untouched), where(swapped)};
  decode_codec_literals(clauses, map);

  const auto& o = *clauses[0].as<Clause::Where>()->clause.predicate.as<Predicate::Or>();
  EXPECT_EQ(int_of(*o.left->as<Predicate::Comparison>()->right), 42);
  const auto& in = *o.right->as<Predicate::In>();
  EXPECT_EQ(int_of(in.list[0]), 1);
  EXPECT_EQ(int_of(in.list[1]), 2);

  const auto& u = *clauses[1].as<Clause::Where>()->clause.predicate.as<Predicate::And>();
  EXPECT_TRUE(is_text(*u.left->as<Predicate::StartsWith>()->pattern, "Q4"));
  const auto& rest = *u.right->as<Predicate::And>();
  EXPECT_TRUE(is_text(*rest.left->as<Predicate::Comparison>()->right, "Q9"));
  EXPECT_TRUE(is_text(*rest.right->as<Predicate::Comparison>()->right, "Q42"));

  EXPECT_EQ(int_of(*clauses[2].as<Clause::Where>()->clause.predicate.as<Predicate::Comparison>()->left), 5);
}

TEST_F(CodecLiterals, PatternMapsCreateSetAndReturnLeftAlone) {
  NodePattern n = node("n");
  // The property map is optional and has to exist before entries can be added.
  n.properties = PropertyMap{};
  n.properties->emplace("id", PropertyPredicate::Equals{Value("Q7")});
  n.properties->emplace("name", PropertyPredicate::Equals{Value("Q7")});
  CreateNodePattern cn;
  cn.properties.emplace_back("id", lit(Value("Q8")));
  // A name that merely begins with id must not match: the lookup is by the whole property name.
  cn.properties.emplace_back("id2", lit(Value("Q8")));
  SetItem set{SetItem::Property{"n", "id", {}, lit(Value("Q9"))}};
  // The RETURN item holds 'Q1', which would decode to 1 if the pass reached it, so the last
  // expectation shows that projections are left alone.
  std::vector<Clause> clauses{match({path({n})}), Clause::Create{CreateClause{{CreatePattern{{cn}}}}},
                              Clause::Set{SetClause{{set}}}, ret({item(lit(Value("Q1")))})};
  decode_codec_literals(clauses, map);
  const auto& props = *clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
  EXPECT_EQ(*props.at("id").as<PropertyPredicate::Equals>()->value.as_int(), 7);
  EXPECT_EQ(*props.at("name").as<PropertyPredicate::Equals>()->value.as_string(), "Q7");
  const auto& created = clauses[1].as<Clause::Create>()->clause.patterns[0].elements[0].node()->properties;
  EXPECT_EQ(int_of(created[0].second), 8);
  EXPECT_TRUE(is_text(created[1].second, "Q8"));
  EXPECT_EQ(int_of(std::get<SetItem::Property>(clauses[2].as<Clause::Set>()->clause.items[0].data).expression), 9);
  EXPECT_TRUE(is_text(clauses[3].as<Clause::Return>()->clause.items[0].expression, "Q1"));
}

}  // namespace
}  // namespace tessel::cypher
