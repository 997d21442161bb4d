/*
 * Builds small in-memory graphs, applies hand-written manifests to them and checks both the
 * returned result and the graph left behind. The helpers give each node of type "T" the same date
 * interval, so a case differs only in its titles or its declaration entry.
 */
#include "graph/io/export/manifest_apply.h"

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/dir_graph/node_write.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {
namespace {

// Ids count up from 1 in the order of the titles. The write is checked with EXPECT because gtest's
// ASSERT cannot be used in a function that returns a value.
DirGraph graph_with_titles(std::vector<Value> titles) {
  DirGraph g = DirGraph::create();
  std::int64_t id = 1;
  for (auto& t : titles) {
    NodeProperties props;
    props["from"] = Value(*make_date(2020, 1, 1));
    props["to"] = Value(*make_date(2020, 12, 31));
    EXPECT_TRUE(write_node_row(g, Value(id++), std::move(t), "T", std::move(props)).ok());
  }
  return g;
}

DeclarationEntry node_entry(std::string name, std::string convention = "closed") {
  return {"node", std::move(name), std::nullopt, "from", "to", std::move(convention), std::nullopt};
}

TEST(ManifestApply, RestoresTypedTitlesOfMixedTypesOnly) {
  // Of the five titles only the date object and "42" are strings that parse. "not json" and "3
  // words" fail to parse, and 7 is no string, hence the count of 2.
  DirGraph g = graph_with_titles(
      {Value(R"({"$date":"2020-01-02"})"), Value("42"), Value("not json"), Value("3 words"), Value(7)});
  ExportManifest m;
  m.node_types["T"].title_kind = PropertyKind::Mixed;
  EXPECT_EQ(restore_typed_titles(m, g), 2u);
  std::vector<Value> titles;
  const auto slice = g.type_index.nodes_of_type("T");
  ASSERT_TRUE(slice.has_value());
  for (NodeIndex n : *slice) titles.push_back(storage::backend_node_title(g.backend, n).value_or(Value::null()));
  EXPECT_EQ(titles, (std::vector<Value>{Value(*make_date(2020, 1, 2)), Value(std::int64_t{42}), Value("not json"),
                                        Value("3 words"), Value(7)}));
  // "42" would parse here too; the kind in the manifest alone keeps it a string.
  m.node_types["T"].title_kind = PropertyKind::String;
  DirGraph plain = graph_with_titles({Value("42")});
  EXPECT_EQ(restore_typed_titles(m, plain), 0u);
}

TEST(ManifestApply, DeclaresValidityAndReportsMissingTargets) {
  DirGraph g = graph_with_titles({Value("a")});
  ExportManifest m;
  auto none = check_manifest_temporal(m, g);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The two entries for the absent 'R' give findings and do not stop the loop, so the declaration
  // for "T" after them still takes effect.
  m.temporal = {{"relationship", "R", std::nullopt, "from", "to", "closed", std::nullopt},
                {"relationship", "R", "S", "from", "to", "closed", std::nullopt},
                node_entry("T", "half_open")};
  auto findings = check_manifest_temporal(m, g);
  ASSERT_TRUE(findings.ok()) << findings.message();
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_EQ((*findings)[0], (ValidityFinding{"relationship type 'R': no rows were loaded, so no validity interval is "
                                             "declared",
                                             "interval_not_declared", "declarations"}));
  EXPECT_EQ((*findings)[1].message,
            "relationship type 'R' from source type 'S': no rows were loaded, so no validity interval is declared");
  EXPECT_TRUE(g.validity.node_configs.contains("T"));
  EXPECT_EQ(g.validity.node_configs.at("T").convention, temporal::Convention::HalfOpen);

  ExportManifest bad;
  // The trailing space matters: conventions are compared exactly, and the message quotes the text
  // as it was given.
  bad.temporal = {node_entry("T", "closed ")};
  auto refused = check_manifest_temporal(bad, g);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Invalid export manifest: convention 'closed ' for node label 'T'");

  ExportManifest inverted;
  // With the fields swapped the row would run from 2020-12-31 to 2020-01-01, which the declaration
  // refuses. A new graph is used because "T" was already declared on the first one.
  inverted.temporal = {{"node", "T", std::nullopt, "to", "from", "closed", std::nullopt}};
  DirGraph fresh = graph_with_titles({Value("a")});
  auto declined = check_manifest_temporal(inverted, fresh);
  ASSERT_FALSE(declined.ok());
  EXPECT_TRUE(declined.message().starts_with("node label 'T': the declaration is refused: ")) << declined.message();
}

}  // namespace
}  // namespace tessel::exports
