/*
 * Pins the procedure catalogue to exact expectations: its row count, its first and last rows, a
 * few positions in between and three descriptions word for word. The other tests drive name
 * normalization, the three class predicates and YIELD resolution, including the text of both error
 * messages. Rows are addressed by index, so adding, removing or moving one in the table means
 * updating the numbers here as well.
 */
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {
namespace {

TEST(ProcedureCatalogue, RowsAreUniqueIgnoringCase) {
  const auto& rows = procedure_catalogue();
  ASSERT_EQ(rows.size(), 106u);
  EXPECT_EQ(rows.front().name, "pagerank");
  EXPECT_EQ(rows.back().name, "db.cdc.query");
  // One set collects the names and aliases of all rows in lower case, so an alias that repeats
  // some row's name fails at the insert just as two equal names would.
  std::set<std::string> seen;
  for (const ProcedureInfo& row : rows) {
    EXPECT_FALSE(row.yield_columns.empty()) << row.name;
    EXPECT_FALSE(row.description.empty()) << row.name;
    EXPECT_TRUE(seen.insert(ascii_lower(std::string(row.name))).second) << row.name;
    for (std::string_view alias : row.aliases) EXPECT_TRUE(seen.insert(ascii_lower(std::string(alias))).second);
  }
}

TEST(ProcedureCatalogue, LookupByNameOrAliasIgnoringAsciiCase) {
  const auto& rows = procedure_catalogue();
  struct Case {
    const char* name;
    int row;  // -1: absent
  };
  // Names and aliases must lead to their row whatever their case; the empty name and one with a
  // trailing blank must find nothing, as the lookup does not trim its input.
  const Case cases[] = {{"PAGERANK", 0},
                        {"PageRank", 0},
                        {"weakly_connected_components", 7},
                        {"apoc.meta.nodetypeproperties", 95},
                        {"", -1},
                        {"pagerank ", -1},
                        {"db.cdc.QUERY", 105}};
  for (const Case& c : cases) {
    const ProcedureInfo* info = lookup_procedure(c.name);
    if (c.row < 0) {
      EXPECT_EQ(info, nullptr) << c.name;
    } else {
      // Compares addresses, not contents: the lookup must hand back the table's own row rather
      // than a copy.
      EXPECT_EQ(info, &rows[static_cast<std::size_t>(c.row)]) << c.name;
    }
  }
  EXPECT_EQ(lookup_procedure(std::string(200, 'a')), nullptr);
  EXPECT_EQ(rows[23].description,
            "Projection: BFS spanning tree from node id {root} and optional {root_type} along {edge} \u2014 typed ids "
            "plus result-local identity tokens (render with tessel.outline)");
  EXPECT_EQ(rows[58].description,
            "Router: entity:'node' (default) runs db.node_embeddings.query, entity:'relationship' runs "
            "db.relationship_embeddings.query (the relationship route yields relationship in place of node)");
  EXPECT_EQ(rows[62].description,
            "Router: entity:'node' (default) runs db.node_text_index.list, entity:'relationship' runs "
            "db.relationship_text_index.list");
}

TEST(ProcedureCatalogue, NormalizeAndClasses) {
  EXPECT_EQ(normalize_procedure_name("TESSEL.PageRank"), "pagerank");
  // The prefix goes only together with its dot: `tessel.` alone leaves an empty name, while
  // `Tessel` is merely lower-cased.
  EXPECT_EQ(normalize_procedure_name("tessel."), "");
  EXPECT_EQ(normalize_procedure_name("Tessel"), "tessel");
  EXPECT_FALSE(is_algorithm_procedure("cluster"));
  EXPECT_TRUE(is_algorithm_procedure("transitivity"));
  EXPECT_TRUE(is_algorithm_procedure("coreness"));
  EXPECT_TRUE(is_metadata_procedure("db.embeddings.list"));
  EXPECT_FALSE(is_metadata_procedure("db.embeddings.query"));
  EXPECT_TRUE(is_embedding_query_procedure("db.embeddings.query"));
  EXPECT_FALSE(is_embedding_query_procedure("db.graph_stats"));
}

TEST(ProcedureCatalogue, YieldResolution) {
  auto names = [](const std::vector<YieldItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name + (i.alias ? " AS " + *i.alias : ""));
    return out;
  };
  using Names = std::vector<std::string>;
  auto all = procedure_yield_columns("betweenness_centrality", "betweenness_centrality", {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(*all), (Names{"node", "score"}));

  auto picked = procedure_yield_columns("pagerank", "PageRank", {{"score", "s"}, {"node", std::nullopt}});
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(names(*picked), (Names{"score AS s", "node"}));

  // `Node` misses the declared `node` by case alone. The message must quote the second argument,
  // the name as written, and not the lookup name.
  auto wrong = procedure_yield_columns("pagerank", "Tessel.PageRank", {{"Node", std::nullopt}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message(), "Procedure 'Tessel.PageRank' does not yield 'Node'. Available: node, score");

  // An unknown procedure fails even without YIELD items; its message lists names from the first
  // row to the last.
  auto unknown = procedure_yield_columns("no.such", "No.Such", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(
      unknown.message().starts_with("Unknown procedure 'No.Such'. Available: pagerank, betweenness, degree, "
                                    "closeness, louvain"));
  EXPECT_TRUE(unknown.message().ends_with(", db.cdc.query"));
}

}  // namespace
}  // namespace tessel::cypher
