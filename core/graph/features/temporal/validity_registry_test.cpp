/*
 * Tests the validity registry on its own and through its two stored forms, file metadata and log
 * records. The registry tests build declarations with the config and rel helpers, then check
 * listing order, matching of a target and removal. The persistence tests read metadata or replay
 * JSON records into a registry and check what it then holds. A relationship declaration may be
 * keyed by a source type or unkeyed, and much of what is checked here turns on that difference.
 */
#include "graph/features/temporal/validity_registry.h"

#include <gtest/gtest.h>

#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::temporal {
namespace {

// Leaves the two trailing optional fields empty, so tests name just the bounds and, where it
// matters, the convention.
TemporalConfig config(std::string from, std::string to, Convention c = Convention::Closed) {
  return TemporalConfig{std::move(from), std::move(to), c, std::nullopt, std::nullopt};
}

// Without a source the target is the unkeyed declaration of the type.
DeclarationTarget rel(std::string type, std::optional<std::string> source = std::nullopt) {
  return DeclarationTarget{true, std::move(type), std::move(source)};
}

// The declarations go in shuffled, so the expected order can't come from insertion: nodes by name,
// then relationship types by name, and within a type the source types by name with the unkeyed one
// last.
TEST(ValidityRegistry, ListsNodesThenRelationshipsKeyedBeforeUnkeyed) {
  ValidityRegistry r;
  insert_validity_declaration(r, rel("R"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, rel("R", "Team"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, rel("AB"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, DeclarationTarget{false, "B", std::nullopt}, config("a", "b"), 3);
  insert_validity_declaration(r, rel("R", "Person"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, DeclarationTarget{false, "A", std::nullopt}, config("a", "b"), std::nullopt);
  std::vector<std::string> order;
  for (const DeclarationRow& row : list_validity_declarations(r))
    order.push_back(row.target.name + ":" + row.target.source_type.value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{"A:-", "B:-", "AB:-", "R:Person", "R:Team", "R:-"}));
  // Row 1 is node B, the one inserted with a count of 3, so the count stays with its target
  // through the sorting.
  EXPECT_EQ(list_validity_declarations(r)[1].abutting_rows, std::optional<std::uint64_t>(3));
}

TEST(ValidityRegistry, ChecksEachTargetAndAnUnkeyedUndeclareRemovesEveryUnkeyedOne) {
  ValidityRegistry r;
  // An older graph may hold several unkeyed declarations of one type.
  r.edge_configs["R"] = {config("a", "b"), config("c", "d"), config("e", "f")};
  insert_validity_declaration(r, rel("R", "P"), config("a", "b"), std::nullopt);
  const auto rows = list_validity_declarations(r);
  // One keyed declaration and three unkeyed ones; the keyed one sorts first and is not ambiguous,
  // since its source type tells it apart.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].ambiguous);
  EXPECT_TRUE(rows[1].ambiguous);
  EXPECT_EQ(check_existing_declaration(r, rel("R", "P"), config("a", "b")).kind, ExistingDeclaration::Kind::Identical);
  // The request differs in both its to property and its convention, while the message quotes the
  // registered 'b' and 'closed', not what was asked for.
  const auto conflict = check_existing_declaration(r, rel("R", "P"), config("a", "x", Convention::HalfOpen));
  EXPECT_EQ(conflict.message,
            "relationship type 'R' from source type 'P' is already declared with from 'a', to 'b', convention "
            "'closed'. Undeclare it first to change it.");
  // The check matches the exact target: neither the unkeyed entries with the same bounds nor the
  // one keyed by P counts as a declaration for Q.
  EXPECT_EQ(check_existing_declaration(r, rel("R", "Q"), config("a", "b")).kind,
            ExistingDeclaration::Kind::NotDeclared);
  // One call removes all three unkeyed entries and leaves the keyed one, which is why the second
  // unkeyed removal below finds nothing and returns false.
  EXPECT_TRUE(remove_validity_declaration(r, rel("R")));
  // The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(r.edge_configs["R"].size(), 1u);
  EXPECT_EQ(r.edge_configs["R"][0].source_type, std::optional<std::string>("P"));
  EXPECT_FALSE(remove_validity_declaration(r, rel("R")));
  EXPECT_TRUE(remove_validity_declaration(r, rel("R", "P")));
  EXPECT_TRUE(r.empty());
}

TEST(ValidityPersistence, TheTwoStoredFormsReadAsTheyShould) {
  metadata::FileMetadata m;
  // Without the listed declarations the first of two same-bound entries wins.
  m.temporal_edge_configs["R"] = {
      metadata::TemporalConfig{"a", "b", metadata::ValidityConvention::Closed, std::nullopt, std::nullopt},
      metadata::TemporalConfig{"a", "b", metadata::ValidityConvention::HalfOpen, std::nullopt, std::nullopt}};
  // The two entries differ only in convention, so the surviving Closed shows that the first one
  // was kept.
  ValidityRegistry r = read_validity_metadata(m);
  ASSERT_EQ(r.edge_configs["R"].size(), 1u);
  EXPECT_EQ(r.edge_configs["R"][0].convention, Convention::Closed);
  // The listed form keeps both (it skips only identical entries): ambiguous.
  for (auto c : {metadata::ValidityConvention::Closed, metadata::ValidityConvention::HalfOpen})
    m.temporal_declarations.push_back(metadata::PersistedDeclaration{metadata::DeclarationKind::Relationship, "R",
                                                                     std::nullopt, "a", "b", c, std::nullopt, 7});
  r = read_validity_metadata(m);
  EXPECT_EQ(r.edge_configs["R"].size(), 2u);
  EXPECT_TRUE(list_validity_declarations(r)[1].ambiguous);
  // Written back, the registry reads the same.
  metadata::FileMetadata out;
  write_validity_metadata(r, out);
  // Writing to a fresh metadata object makes the comparison depend on write_validity_metadata
  // alone, with nothing left over from m.
  EXPECT_EQ(read_validity_metadata(out), r);
}

TEST(ValidityPersistence, LogRecordsReplayByTarget) {
  ValidityRegistry r;
  // The record declares node label L with two abutting rows; the next checks find its convention
  // and one stored count.
  ASSERT_TRUE(
      replay_validity_record(
          r, R"({"kind":"node","name":"L","config":{"from":"a","to":"b","convention":"half_open","abutting_rows":2}})")
          .ok());
  EXPECT_EQ(r.node_configs["L"].convention, Convention::HalfOpen);
  EXPECT_EQ(r.abutting_counts.size(), 1u);
  // A null config is an undeclare. The registry being empty afterwards shows that the declaration
  // and its count both went.
  ASSERT_TRUE(replay_validity_record(r, R"({"kind":"node","name":"L","config":null})").ok());
  EXPECT_TRUE(r.empty());
  // A record without a name has no target to apply to and must be refused.
  EXPECT_FALSE(replay_validity_record(r, R"({"kind":"node"})").ok());
  // The key depends on the target and not on the config, so a declare and an undeclare of the same
  // label share it.
  EXPECT_EQ(validity_record_key(R"({"kind":"node","name":"L","config":null})"),
            validity_record_key(R"({"kind":"node","name":"L","config":{"from":"a","to":"b","convention":"closed"}})"));
}

}  // namespace
}  // namespace tessel::temporal
