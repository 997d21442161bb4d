/*
 * Checks what derive_note_structure makes of small Markdown bodies under a YAML profile: node
 * names, edges, properties, texts and warnings. Most cases go through derived_of, which parses the
 * profile and the blocks and derives the structure, and then flatten the result with derived_names
 * and derived_edges so that one comparison covers both content and order. Nodes are also picked by
 * index, so a change in the order of derivation shows up as failures in property checks too. One
 * case calls the span helpers pack_spans and line_spans directly.
 */
#include "graph/vault/notes/note_structure.h"

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

// A profile that is refused is reported with its message, and a default profile is returned so
// that the rest of the test still runs.
StructureProfile structure_profile_of(const std::string& yaml) {
  auto value = yaml_text_to_value(yaml);
  EXPECT_TRUE(value.ok());
  auto profile = parse_structure_profile(*value);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.message());
  return profile.ok() ? *profile : StructureProfile{};
}

// The blocks must be parsed from the same body that is passed beside them, since the derivation
// reads both together. The label matters for rules bound to a note label, such as
// key_from_heading.
NoteStructure derived_of(const std::string& body, const std::string& yaml, const std::string& label = "Concept") {
  return derive_note_structure(body, parse_note_blocks(body), "Note", label, structure_profile_of(yaml));
}

std::vector<std::string> derived_names(const NoteStructure& s) {
  std::vector<std::string> out;
  for (const DerivedNode& n : s.nodes) out.push_back(n.label + " " + n.name);
  return out;
}

// An edge without a source starts at the note itself and is written as "note", so "note
// HAS_SECTION #A" is an edge from the note to its first section.
std::vector<std::string> derived_edges(const NoteStructure& s) {
  std::vector<std::string> out;
  for (const DerivedEdge& e : s.edges) out.push_back(e.source.value_or("note") + " " + e.edge_type + " " + e.target);
  return out;
}

// The pointer leads into the node's own property list, so the structure has to outlive it; nullptr
// means that the key is absent.
const Value* derived_property(const DerivedNode& node, std::string_view key) {
  for (const PropEntry& p : node.properties)
    if (p.first == key) return &p.second;
  return nullptr;
}

TEST(NoteStructure, SectionsNumberSiblingsAndTellDuplicatePathsApart) {
  const NoteStructure s = derived_of(
      "# A\n\nintro <!-- tessel x: 1 -->\n\n<!-- tessel -->\n\n## B\n\none\n\n## B\n\n"
      "%% kept %%\n\n### C\n",
      "sections: {}\n");
  // The suffix belongs to the repeated heading alone: C lies under the second B, yet its name is
  // `#A#B#C`, without `~2`.
  EXPECT_EQ(derived_names(s),
            (std::vector<std::string>{"Section #A", "Section #A#B", "Section #A#B~2", "Section #A#B#C"}));
  // A nested section gets an edge in each direction, while the top one has just the edge from the
  // note. C's edges go to `#A#B~2`, which shows that the parent is found by position and not by
  // the written path.
  EXPECT_EQ(derived_edges(s),
            (std::vector<std::string>{"note HAS_SECTION #A", "#A HAS_SECTION #A#B", "#A#B PARENT_SECTION #A",
                                      "#A HAS_SECTION #A#B~2", "#A#B~2 PARENT_SECTION #A", "#A#B NEXT_SECTION #A#B~2",
                                      "#A#B~2 HAS_SECTION #A#B#C", "#A#B#C PARENT_SECTION #A#B~2"}));
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "`<!-- tessel -->` names no key; nothing was recorded (VAULT.md \u00a75.8)",
                            "duplicate heading path `A#B`: a link cannot reach the second one, which takes the id "
                            "`#A#B~2` \u2014 give it a `^block-id` (VAULT.md \u00a75.7)"}));
  // Ordinals count from zero among siblings, so the second B has 1.
  EXPECT_EQ(*derived_property(s.nodes[2], "ordinal"), Value(std::int64_t{1}));
  EXPECT_EQ(*s.nodes[2].text, "\n\n%% kept %%\n\n### C");  // subsections included, trailing space cut
  // A heading with nothing after it has an empty text, which is not the same as having no text.
  EXPECT_EQ(s.nodes[3].text, std::optional<std::string>(""));
  EXPECT_EQ(s.nodes[3].section_name, std::optional<std::string>("#A#B~2"));
}

TEST(NoteStructure, ChunksPackCutAtMarkersAndKeepBlockIds) {
  const NoteStructure s = derived_of(
      "# H\n\none\n\ntwo\n\n<!-- tessel chunk -->\n\nthree\n\nfour ^intro\n\nfive\n\n"
      "> [!note]\n> <!-- tessel chunk -->\n",
      "sections: {}\nchunks: {}\n");
  std::vector<std::string> chunks;
  for (const DerivedNode& n : s.nodes)
    if (n.label == "Chunk") chunks.push_back(n.name + "=" + *n.text);
  // "one" and "two" share a chunk until the marker cuts. The block id replaces the chunk name for
  // "four", but its place is still counted, so the chunk after it is chunk4 and not chunk3. The
  // marker inside the callout is taken out of the text without cutting there.
  EXPECT_EQ(chunks, (std::vector<std::string>{"#H~chunk1=one\n\ntwo", "#H~chunk2=three", "#^intro=four ^intro",
                                              "#H~chunk4=five\n\n> [!note]\n>"}));
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "`<!-- tessel chunk -->` inside a callout has no chunk to split (VAULT.md \u00a77.1)"}));
  EXPECT_EQ(derived_property(s.nodes[1], "chunk_hash")->as_string()->size(), 64u);

  // A lone ^id after a table names the table's chunk and is no text itself;
  // blocks before the first heading chunk on their own, without a section.
  const NoteStructure lone =
      derived_of("intro\n\n# T\n\n| a |\n| - |\n| 1 |\n\n^tbl\n\nafter\n", "sections: {}\nchunks: {}\n");
  std::vector<std::string> lone_chunks;
  for (const DerivedNode& n : lone.nodes)
    if (n.label == "Chunk") lone_chunks.push_back(n.name + "=" + *n.text);
  // Numbers restart with each section and count the named table: it is the first chunk under T, so
  // "after" becomes chunk2.
  EXPECT_EQ(lone_chunks, (std::vector<std::string>{"~chunk1=intro", "#^tbl=| a |\n| - |\n| 1 |", "#T~chunk2=after"}));
  // The chunk before the first heading hangs off the note, and the NEXT_CHUNK chain does not run
  // across the heading into T.
  const auto lone_edges = derived_edges(lone);
  EXPECT_NE(std::find(lone_edges.begin(), lone_edges.end(), "note HAS_CHUNK ~chunk1"), lone_edges.end());
  EXPECT_EQ(std::find(lone_edges.begin(), lone_edges.end(), "~chunk1 NEXT_CHUNK #^tbl"), lone_edges.end());

  // An oversized list is cut at its items and packed under the byte budget.
  const NoteStructure list = derived_of("- aaaa\n- bbbb\n- cccc\n- dddd\n- eeee\n", "chunks: {max_chars: 15}\n");
  // Each item is 7 bytes with its line feed. Two items make 13 bytes without the last line feed, a
  // third would pass 15, so five items pack as 2, 2 and 1: three chunks with two cuts.
  ASSERT_EQ(list.nodes.size(), 3u);
  EXPECT_EQ(list.forced_splits, 2u);
  EXPECT_EQ(*list.nodes[0].text, "- aaaa\n- bbbb");
}

TEST(NoteStructure, PackSpansCutsLongLinesOnCharacterBoundaries) {
  const std::string body = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters, no line feed
  // A cut at byte 3 would fall inside the second character, so it moves back to byte 2.
  EXPECT_EQ(pack_spans(body, {{0, 6}}, 100, 3), (std::vector<ByteSpan>{{0, 2}, {2, 4}, {4, 6}}));
  // A limit smaller than one character still yields a whole character, which keeps the packing
  // moving forward.
  EXPECT_EQ(pack_spans(body, {{0, 6}}, 100, 1), (std::vector<ByteSpan>{{0, 2}, {2, 4}, {4, 6}}));
  // Each span keeps its line feed, so the spans join up without gaps.
  EXPECT_EQ(line_spans("a\nb\n", {0, 4}), (std::vector<ByteSpan>{{0, 2}, {2, 4}}));
  // An empty range gives one empty span, not an empty list.
  EXPECT_EQ(line_spans("", {0, 0}), (std::vector<ByteSpan>{{0, 0}}));
}

TEST(NoteStructure, CalloutsCodeExamplesAndProcedures) {
  const NoteStructure s = derived_of(
      "# Setup\n\n> [!WARNING]+ Careful\n> outer\n> > [!tip]\n> > inner\n\n> quote\n> > [!info]\n> > deep\n\n"
      "Usage:\n\n```SQL\nselect 1;\n```\n\n```\nplain\n```\n\n1. Install\n   1. fetch\n   2. unpack\n2. Run\n",
      "sections: {}\ncallouts: {}\ncode_fences: {langs: [sql]}\nordered_lists: {}\n");
  // The plain quotation gets no node, but the callout in it counts as the section's second note.
  // `SQL` matches `sql` whatever its case, the fence without a language is left out, and each step
  // is followed by its nested steps.
  EXPECT_EQ(derived_names(s),
            (std::vector<std::string>{"Section #Setup", "Note #Setup~note1", "Note #Setup~note1~note1",
                                      "Note #Setup~note2", "Example #Setup~example1", "Procedure #Setup~list1",
                                      "ProcedureStep #Setup~list1~step1", "ProcedureStep #Setup~list1~step1~step1",
                                      "ProcedureStep #Setup~list1~step1~step2", "ProcedureStep #Setup~list1~step2"}));
  // One quotation marker comes off each line and the title line is dropped, so the nested callout
  // keeps a marker of its own.
  EXPECT_EQ(*s.nodes[1].text, "outer\n> [!tip]\n> inner");
  EXPECT_EQ(*derived_property(s.nodes[1], "kind"), Value("warning"));
  EXPECT_EQ(*derived_property(s.nodes[1], "fold"), Value("+"));
  EXPECT_EQ(*derived_property(s.nodes[1], "title"), Value("Careful"));
  // The nested callout names the heading as its section, not the callout around it.
  EXPECT_EQ(s.nodes[2].section_name, std::optional<std::string>("#Setup"));
  EXPECT_EQ(*s.nodes[3].text, "deep");  // inside a plain quotation: two markers off
  EXPECT_EQ(*derived_property(s.nodes[4], "code"), Value("select 1;\n"));
  EXPECT_EQ(*derived_property(s.nodes[4], "lang"), Value("sql"));
  EXPECT_EQ(*derived_property(s.nodes[4], "caption"), Value("Usage:"));
  // Just the top-level steps count: 2 here, although the procedure holds four step nodes.
  EXPECT_EQ(*derived_property(s.nodes[5], "step_count"), Value(std::int64_t{2}));
  EXPECT_EQ(*s.nodes[6].text, "Install");
  EXPECT_EQ(*derived_property(s.nodes[7], "level"), Value(std::int64_t{1}));
  const auto edges = derived_edges(s);
  for (const char* want :
       {"#Setup~note1 HAS_NOTE #Setup~note1~note1", "#Setup HAS_PROCEDURE #Setup~list1",
        "#Setup~list1~step1 HAS_STEP #Setup~list1~step1~step1", "#Setup~list1~step1 NEXT_STEP #Setup~list1~step2"})
    EXPECT_NE(std::find(edges.begin(), edges.end(), want), edges.end()) << want;
  // The callout's block carries its name, for directives inside it.
  EXPECT_NE(std::find(s.block_names.begin(), s.block_names.end(), "#Setup~note1"), s.block_names.end());
}

TEST(NoteStructure, TableRowsEdgeTablesAndKeysFromHeadings) {
  const std::string profile =
      "sections: {}\n"
      "tables: [{under_heading: '^Team$', label: Person, edge: HAS_PERSON, key_column: Name},\n"
      "         {under_heading: '^Links$', edge: SEES, edges: true}]\n"
      "key_from_heading: {under_label: Api}\n";
  const NoteStructure s = derived_of(
      "# Team\n\n| Name | Role |\n| --- | --- |\n| alice | a\\|b |\n| alice | x |\n|  | y |\n\n"
      "# Links\n\n| Note | row | Since |\n| --- | --- | --- |\n| [[Bob.md#Intro\\|Bobby]] | 3 | 2020 |\n| Carol | | "
      "|\n\n"
      "# pkg.mod.func(a, b)\n\n# Overview\n",
      profile, "Api");
  // Under the label Api the heading with a dotted name and arguments becomes an ApiSymbol, while
  // plain headings stay sections. The second `alice` and the empty key fall back to their row
  // numbers.
  EXPECT_EQ(
      derived_names(s),
      (std::vector<std::string>{"Section #Team", "Section #Links", "ApiSymbol #pkg.mod.func(a, b)", "Section #Overview",
                                "Person #Team~alice", "Person #Team~row2", "Person #Team~row3"}));
  EXPECT_EQ(*derived_property(s.nodes[4], "Role"), Value("a|b"));
  EXPECT_EQ(*derived_property(s.nodes[2], "qualified_name"), Value("pkg.mod.func"));
  EXPECT_EQ(*derived_property(s.nodes[2], "signature"), Value("(a, b)"));
  ASSERT_EQ(s.note_links.size(), 2u);
  // The cell is split up: `.md` is dropped from the target, `Intro` becomes the anchor and `Bobby`
  // the label.
  EXPECT_EQ(s.note_links[0].target, "Bob");
  EXPECT_EQ(s.note_links[0].edge_type, "SEES");
  std::vector<std::string> keys;
  for (const auto& p : s.note_links[0].properties) keys.push_back(p.first + "=" + value_to_text(p.second));
  // `row=1` is the link's own row number; the 3 from the column called `row` is gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"section=Links", "anchor=Intro", "label=Bobby", "row=1", "Since=2020"}));
  // A cell without brackets names its target as well.
  EXPECT_EQ(s.note_links[1].target, "Carol");
  EXPECT_EQ(s.edge_table_types, std::set<std::string>{"SEES"});
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "table under `Team` repeats the key `alice`; row 2 keys on its position instead (`~row2`)",
                            "table under `Team` has an empty key in row 3; it keys on its position instead (`~row3`)",
                            "edge table under `Links` has a column `row`, which is the edge property the link itself "
                            "carries; the column is dropped"}));
}

}  // namespace
}  // namespace tessel::vault
