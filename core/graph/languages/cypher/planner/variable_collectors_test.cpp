/*
 * Checks the OR folding by comparing printed text and the collectors by comparing sorted name
 * lists. Each input is parsed from Cypher text and handed to the function under test. A query that
 * does not parse yields an empty clause list, so a later `at()` throws instead of reading past the
 * end.
 */
#include "graph/languages/cypher/planner/variable_collectors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/languages/cypher/executor/testing.h"
#include "graph/languages/cypher/parser/cypher_text.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_pred;

// A flat hash set iterates in no fixed order, so the names are sorted before a comparison.
std::vector<std::string> sorted(const NameSet& s) {
  std::vector<std::string> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OrToIn, EqualityChainsFoldIntoInLists) {
  struct Case {
    std::string where;
    std::string folded;  // as the original would print, folded
  };
  // Duplicates are kept (`[1, 1]`), and a lone equality stays an equality but still moves ahead of
  // the other disjuncts.
  const std::vector<Case> cases = {
      {"n.x = 1 OR n.x = 2", "n.x IN [1, 2]"},
      {"1 = n.x OR n.x = $p", "n.x IN [1, $p]"},
      {"n.x = 1 OR m.x = 2", "n.x = 1 OR m.x = 2"},
      {"n.x = 1 OR n.y > 3 OR n.x = 5", "n.x IN [1, 5] OR n.y > 3"},
      {"(n.x = 1 OR n.x = 2) AND m.y = 3", "n.x IN [1, 2] AND m.y = 3"},
      {"NOT (n.x = 1 OR n.x = 2)", "NOT n.x IN [1, 2]"},
      {"n.x = 1 OR n.x = 1", "n.x IN [1, 1]"},
      {"n.x = m.y OR n.x = 2", "n.x = 2 OR n.x = m.y"},
      {"n.x = 1 XOR n.x = 2", "n.x = 1 XOR n.x = 2"},
  };
  // The expected text is parsed and printed as well, so its spacing does not matter.
  for (const auto& c : cases)
    EXPECT_EQ(cypher_text(fold_or_to_in_predicate(parse_pred(c.where))), cypher_text(parse_pred(c.folded))) << c.where;
}

TEST(VariableCollectors, ReadAndDefinedNames) {
  auto clauses = [](const std::string& text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    return q.ok() ? q->clauses : std::vector<Clause>{};
  };
  // `count(*)` has no alias and is no plain variable, so it defines no name.
  auto with = clauses("MATCH (n) WITH n, n.age AS a, count(*) RETURN a");
  NameSet defined;
  collect_clause_defined_variables(with.at(1), defined);
  EXPECT_EQ(sorted(defined), (std::vector<std::string>{"a", "n"}));

  // `x` and `c` occur just in the property maps: they are read but not bound.
  auto match = clauses("MATCH p = (a:A {k: x})-[r]->(b {v: c.w}) RETURN a");
  NameSet read, bound;
  collect_clause_variables(match.at(0), read);
  collect_clause_defined_variables(match.at(0), bound);
  EXPECT_EQ(sorted(read), (std::vector<std::string>{"a", "b", "c", "p", "r", "x"}));
  EXPECT_EQ(sorted(bound), (std::vector<std::string>{"a", "b", "p", "r"}));

  // `i` is reported although the list comprehension binds it.
  NameSet in_pred;
  collect_predicate_variables(parse_pred("EXISTS { (a)-->(z) WHERE z.q = y } AND [i IN l WHERE i > k] <> []"), in_pred);
  EXPECT_EQ(sorted(in_pred), (std::vector<std::string>{"a", "i", "k", "l", "y", "z"}));

  auto unwind = clauses("UNWIND xs AS x RETURN x");
  NameSet unwind_read, unwind_bound;
  collect_clause_variables(unwind.at(0), unwind_read);
  collect_clause_defined_variables(unwind.at(0), unwind_bound);
  EXPECT_EQ(sorted(unwind_read), std::vector<std::string>{"xs"});
  EXPECT_EQ(sorted(unwind_bound), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tessel::cypher::exec
