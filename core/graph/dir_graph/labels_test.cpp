/*
 * Exercises secondary labels through real node writes: the counts a labelling reports, the order
 * in which labels and carriers come back, and the journal records that let a rollback restore the
 * table. The rollback tests install a journal only after their setup, so that replaying it undoes
 * just the step under test. Nodes are made by the add helper, and labels are interned by the label
 * helper because reading them back sorts them by name.
 */
#include "graph/dir_graph/labels.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/undo_replay.h"

namespace tessel {
namespace {

// The nodes carry a null title and no properties, as only their type and index matter here.
std::uint32_t add(DirGraph& g, std::string_view type, int id) {
  return write_node_row(g, Value(id), Value::null(), type, {}).value();
}

InternedKey label(DirGraph& g, std::string_view name) { return intern_name(g.interner, name).value(); }

TEST(SecondaryLabelsTest, CountsAddedAndSkippedNodes) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = add(g, "Person", 1), b = add(g, "Person", 2);
  InternedKey vip = label(g, "Vip");
  // Repeats, a vacant index and the node's own type are skipped.
  std::vector<std::uint32_t> first{b, b, a, 99};
  // Node 99 and the second b are the two skipped; a and b are the two added.
  EXPECT_EQ(set_node_labels(g, first, vip), (LabelCounts{2, 2}));
  // The same two are skipped again, and now a and b as well, since they already carry the label: 4
  // in all.
  EXPECT_EQ(set_node_labels(g, first, vip), (LabelCounts{0, 4}));
  std::vector<std::uint32_t> both{a, b};
  EXPECT_EQ(set_node_labels(g, both, name_key("Person")), (LabelCounts{0, 2}));
  // The list is ascending although b was handed in before a, and the refused "Person" call left it
  // alone.
  EXPECT_EQ(g.secondary_labels->at(vip), (std::vector<std::uint32_t>{a, b}));
  EXPECT_TRUE(g.has_secondary_labels);
}

TEST(SecondaryLabelsTest, LabelsOfANodeAndTheLabelTest) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = add(g, "Person", 1), b = add(g, "Person", 2);
  EXPECT_TRUE(node_has_label(g, a, name_key("Person"))) << "the type is a label without any secondary label";
  EXPECT_EQ(node_labels(g, a).value(), (std::vector<InternedKey>{name_key("Person")}));
  EXPECT_TRUE(node_labels(g, 42).value().empty());

  std::vector<std::uint32_t> just_a{a};
  // "Zeta" is given before "Alpha", so the expected order can only come from sorting by name.
  set_node_labels(g, just_a, label(g, "Zeta"));
  set_node_labels(g, just_a, label(g, "Alpha"));
  EXPECT_EQ(node_labels(g, a).value(),
            (std::vector<InternedKey>{name_key("Person"), name_key("Alpha"), name_key("Zeta")}));
  EXPECT_EQ(label_names_of(g, a).value(), (std::vector<std::string>{"Alpha", "Zeta"}));
  EXPECT_TRUE(node_has_label(g, a, name_key("Zeta")));
  EXPECT_FALSE(node_has_label(g, b, name_key("Zeta")));
  EXPECT_TRUE(label_names_of(g, b).value().empty());
}

TEST(SecondaryLabelsTest, LabelLookupsJoinTheTypeAndItsCarriers) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = add(g, "Admin", 1), b = add(g, "Person", 2), c = add(g, "Person", 3);
  EXPECT_EQ(nodes_with_label(g, "Admin"), (std::vector<std::uint32_t>{a}));
  EXPECT_EQ(count_nodes_with_label(g, "Nobody"), 0u);
  // Handed in as c, b to show that the carriers are still listed in ascending order after the
  // type's own node.
  std::vector<std::uint32_t> carriers{c, b};
  set_node_labels(g, carriers, label(g, "Admin"));
  EXPECT_EQ(nodes_with_label(g, "Admin"), (std::vector<std::uint32_t>{a, b, c})) << "the type's nodes first";
  EXPECT_EQ(count_nodes_with_label(g, "Admin"), 3u);
  ASSERT_TRUE(remove_node_label(g, b, name_key("Admin")));
  ASSERT_TRUE(remove_node_label(g, c, name_key("Admin")));
  // The flag falls only once both carriers are gone; the node whose type is "Admin" does not hold
  // it up and is still counted below.
  EXPECT_FALSE(g.has_secondary_labels) << "the graph's last label gone";
  EXPECT_EQ(count_nodes_with_label(g, "Admin"), 1u);
  EXPECT_EQ(nodes_with_label(g, "Person"), (std::vector<std::uint32_t>{b, c}));
}

TEST(SecondaryLabelsTest, JournalMarksTheLabelItIntroducedAndRollbackTakesItBack) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = add(g, "Person", 1), b = add(g, "Person", 2), c = add(g, "Person", 3);
  InternedKey old_label = label(g, "Old"), new_label = label(g, "New");
  std::vector<std::uint32_t> just_c{c};
  // Done before the journal is installed, so the "Old" entry already exists when a and b join it
  // and must outlive the rollback.
  set_node_labels(g, just_c, old_label);

  g.backend.install_journal();
  std::vector<std::uint32_t> ab{b, a};
  set_node_labels(g, ab, new_label);
  set_node_labels(g, ab, old_label);
  std::vector<bool> created;
  for (const auto& r : g.backend.journal()->records) created.push_back(r.as<undo::IndexEntryAdded>()->key_created);
  // Two records for "New" and then two for "Old": only the very first brought a new entry into the
  // table.
  EXPECT_EQ(created, (std::vector<bool>{true, false, false, false}));

  std::unique_ptr<UndoJournal> journal = g.backend.take_journal();
  ASSERT_TRUE(replay_undo_journal(g, std::move(*journal)).ok());
  // The entry that the journalled call created disappears as a whole, while "Old" merely loses a
  // and b and keeps c.
  EXPECT_FALSE(g.secondary_labels->contains(new_label));
  EXPECT_EQ(g.secondary_labels->at(old_label), (std::vector<std::uint32_t>{c}));
}

TEST(SecondaryLabelsTest, ARemovedNodeLeavesItsLabelsAndRollbackRestoresThem) {
  for (bool rollback : {true, false}) {
    SCOPED_TRACE(rollback);
    DirGraph g = DirGraph::create();
    std::uint32_t a = add(g, "Person", 1);
    add(g, "Person", 2);
    InternedKey vip = label(g, "Vip");
    std::vector<std::uint32_t> just_a{a};
    set_node_labels(g, just_a, vip);
    // Installed after the labelling, so the replay brings back the node and its label instead of
    // undoing the label too.
    if (rollback) g.backend.install_journal();
    ASSERT_TRUE(remove_graph_node(g, a).ok());
    // Node a was the only carrier, so its removal takes the label's entry along.
    EXPECT_FALSE(g.secondary_labels->contains(vip));
    if (rollback) {
      std::unique_ptr<UndoJournal> journal = g.backend.take_journal();
      ASSERT_TRUE(replay_undo_journal(g, std::move(*journal)).ok());
      EXPECT_TRUE(node_has_label(g, a, vip));
    } else {
      // A node landing on the freed slot starts without the old labels.
      std::uint32_t reused = add(g, "Person", 3);
      // The label check below means something only if the new node really took the freed slot.
      ASSERT_EQ(reused, a);
      EXPECT_FALSE(node_has_label(g, reused, vip));
    }
  }
}

}  // namespace
}  // namespace tessel
