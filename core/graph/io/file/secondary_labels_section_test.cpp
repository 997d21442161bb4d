/*
 * Tests the secondary-label payload in both directions against graphs of ten nodes. Payloads are
 * assembled by hand, so the expected bytes do not come from the encoder under test and lists can
 * hold what the encoder would not write. The cases cover a round trip, the cleaning of node lists
 * during a load, and payloads that are passed over or refused.
 */
#include "graph/io/file/secondary_labels_section.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"

namespace tessel::graph_file {
namespace {

// Ten nodes of type P (slots 0..9).
DirGraph ten_p_nodes() {
  DirGraph g = DirGraph::create();
  for (std::int64_t i = 0; i < 10; ++i) EXPECT_TRUE(write_node_row(g, Value(i), Value::null(), "P", {}).ok());
  return g;
}

// Interns the name in this graph first, since the table is keyed by interned keys.
void give_label(DirGraph& g, std::string_view name, std::vector<std::uint32_t> nodes) {
  const InternedKey key = intern_name(g.interner, name).value();
  set_node_labels(g, nodes, key);
}

void append_label_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

// A payload by hand: each label with its node list as given.
std::string labels_payload(const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& labels,
                           std::uint32_t version = 1) {
  std::string out("TQZSLBL1");
  append_label_u32(out, version);
  append_label_u32(out, static_cast<std::uint32_t>(labels.size()));
  for (const auto& [name, nodes] : labels) {
    append_label_u32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    append_label_u32(out, static_cast<std::uint32_t>(nodes.size()));
    for (std::uint32_t n : nodes) append_label_u32(out, n);
  }
  return out;
}

// An absent label reads as an empty list, so a test that must tell the two apart also checks the
// table's size.
std::vector<std::uint32_t> label_members(const DirGraph& g, std::string_view name) {
  const std::vector<std::uint32_t>* list = secondary_label_members(g, name_key(name));
  return list == nullptr ? std::vector<std::uint32_t>{} : *list;
}

// Takes the bare message of a file I/O error and falls back to the full text for other kinds.
std::string label_load_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? e.to_string() : io->error.message;
}

TEST(SecondaryLabelsSectionTest, WritesLabelsByNameWithAscendingNodes) {
  DirGraph g = ten_p_nodes();
  // A graph without labels yields a successful result holding no payload, not an empty string.
  EXPECT_FALSE(encode_secondary_labels_payload(g).value().has_value());
  give_label(g, "Zed", {1});
  give_label(g, "Ab", {7, 2, 5});
  give_label(g, "A", {9});
  const std::optional<std::string> bytes = encode_secondary_labels_payload(g).value();
  ASSERT_TRUE(bytes.has_value());
  // Labels were given as Zed, Ab, A and come out as A, Ab, Zed; the list 7, 2, 5 comes out as 2,
  // 5, 7.
  EXPECT_EQ(*bytes, labels_payload({{"A", {9}}, {"Ab", {2, 5, 7}}, {"Zed", {1}}}));

  // The receiving graph needs the same occupied slots, or the load would drop the indices.
  DirGraph back = ten_p_nodes();
  ASSERT_TRUE(load_secondary_labels_payload(*bytes, back).value());
  EXPECT_TRUE(back.has_secondary_labels);
  EXPECT_EQ(label_members(back, "Ab"), (std::vector<std::uint32_t>{2, 5, 7}));
  EXPECT_EQ(label_names_of(back, 9).value(), std::vector<std::string>{"A"});
  // The name was never interned in this graph by the test, so finding it shows that the load
  // registered it.
  EXPECT_EQ(*back.interner->find(name_key("Zed")), "Zed");

  // The last carrier gone, the graph keeps no labels and writes no section.
  for (std::uint32_t n : {1u, 2u, 5u, 7u, 9u}) {
    // The keys are collected before the loop, because each removal changes the labels being
    // walked.
    const std::vector<InternedKey> carried = secondary_labels_of(back, n).value();
    for (InternedKey k : carried) EXPECT_TRUE(remove_node_label(back, n, k));
  }
  EXPECT_FALSE(back.has_secondary_labels);
  EXPECT_FALSE(encode_secondary_labels_payload(back).value().has_value());
}

TEST(SecondaryLabelsSectionTest, CleansListsAgainstTheLoadedSlots) {
  DirGraph g = ten_p_nodes();
  // Repeats and disorder are mended; vacant slots (42) and a node's own type
  // are dropped; a label left without carriers is not installed; a repeated
  // label replaces the earlier list.
  ASSERT_TRUE(load_secondary_labels_payload(
                  labels_payload({{"L", {9, 3, 3, 7, 42}}, {"P", {1}}, {"Gone", {42}}, {"M", {0}}, {"M", {4, 2}}}), g)
                  .value());
  // From 9, 3, 3, 7, 42 the vacant 42 is dropped, sorting gives 3, 3, 7, 9, and the repeated 3
  // collapses.
  EXPECT_EQ(label_members(g, "L"), (std::vector<std::uint32_t>{3, 7, 9}));
  EXPECT_EQ(label_members(g, "M"), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_TRUE(label_members(g, "P").empty());
  EXPECT_TRUE(label_members(g, "Gone").empty());
  // Only L and M are left, which shows that P and Gone have no entry at all rather than an empty
  // one.
  EXPECT_EQ(g.secondary_labels->size(), 2u);

  // A table that cleans down to nothing leaves the graph as it was.
  DirGraph empty = ten_p_nodes();
  EXPECT_TRUE(load_secondary_labels_payload(labels_payload({{"Gone", {42}}}), empty).value());
  EXPECT_FALSE(empty.has_secondary_labels);
}

TEST(SecondaryLabelsSectionTest, RefusesDamagedPayloadsAndPassesOverOtherLayouts) {
  // This payload has 37 bytes: the header up to 16, the name length at 16, "Label" at 20, the node
  // count at 25 and two indices from 29. The three variants below are one byte short of a header,
  // carry another magic, and carry version 2.
  const std::string good = labels_payload({{"Label", {1, 2}}});
  // Not this section's header: passed over, nothing installed.
  for (const std::string& other :
       {good.substr(0, 15), "TQZSLBL2" + good.substr(8), labels_payload({{"Label", {1}}}, 2)}) {
    DirGraph g = ten_p_nodes();
    EXPECT_FALSE(load_secondary_labels_payload(other, g).value());
    EXPECT_FALSE(g.has_secondary_labels);
  }
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The cuts follow that layout: 18 ends inside the name length, 22 inside the name, and 27 inside
  // the node count, which is checked together with the name and so gives the same message.
  // Dropping the last byte leaves 7 bytes for two indices, and 7 / 4 allows only one.
  const std::vector<Case> cases = {
      {good.substr(0, 18), "secondary_labels payload truncated (name len)"},
      {good.substr(0, 22), "secondary_labels payload truncated (name bytes)"},
      {good.substr(0, 27), "secondary_labels payload truncated (name bytes)"},
      {good.substr(0, good.size() - 1), "secondary_labels payload truncated (node list)"},
      {labels_payload({{"a\xFF", {1}}}), "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    DirGraph g = ten_p_nodes();
    // Counted before the load, so the check at the end can show that a refused payload registered
    // no name.
    const std::size_t names = g.interner->size();
    auto loaded = load_secondary_labels_payload(c.bytes, g);
    ASSERT_FALSE(loaded.ok()) << c.message;
    EXPECT_NE(label_load_message(loaded.error()).find(c.message), std::string::npos)
        << label_load_message(loaded.error());
    EXPECT_FALSE(g.has_secondary_labels);
    EXPECT_EQ(g.interner->size(), names);
  }
}

}  // namespace
}  // namespace tessel::graph_file
