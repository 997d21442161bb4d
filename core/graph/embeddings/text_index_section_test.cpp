/*
 * Exercises the text index section from the reading side: a small writer of the tests' own builds
 * the bytes, which are then decoded, rebuilt or installed. One sample record feeds the tests,
 * changed in one place at a time, so its slots and counts are relied on throughout. The last test
 * installs into a graph with both entity kinds and walks through the reasons for which a record is
 * kept or left out.
 */
#include "graph/embeddings/text_index_section.h"

#include <gtest/gtest.h>

#include "datatypes/postcard.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

namespace tessel::embeddings {
namespace {

// A section of one record as a saved graph would hold it.
std::vector<std::uint8_t> section_of(const TextIndexRecord& rec, std::string_view magic = "TQZTIDX1",
                                     std::uint32_t version = 1) {
  // Magic and version are parameters so that a test can spoil just one of them. The column is
  // written from its own field, which lets a record name a column other than its property.
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  PostcardWriter w(out);
  w.write_length(1);
  w.write_str(rec.type_name);
  w.write_str(rec.property);
  w.write_str(rec.column);
  w.write_varint_u64(rec.skipped);
  w.write_varint_u32(rec.mark);
  w.write_varint_u64(rec.auto_refresh_limit);
  w.write_length(rec.dirty.size());
  for (std::uint32_t s : rec.dirty) w.write_varint_u32(s);
  w.write_length(rec.terms.size());
  for (const TextIndexTerm& t : rec.terms) {
    w.write_str(t.text);
    w.write_length(t.postings.size());
    for (const text_index::Posting& p : t.postings) {
      w.write_varint_u32(p.slot);
      w.write_varint_u32(p.tf);
    }
  }
  w.write_length(rec.empty_docs.size());
  for (std::uint32_t s : rec.empty_docs) w.write_varint_u32(s);
  return out;
}

// Document 0 holds a and b once each, document 2 holds a twice and document 3 is empty. Slot 1 is
// dirty without having a document. The mark 4 is one past the highest slot used, so the dirty slot
// lies below it as install demands.
TextIndexRecord sample_record() {
  TextIndexRecord rec;
  rec.type_name = "Doc";
  rec.property = rec.column = "body";
  rec.mark = 4;
  rec.auto_refresh_limit = 10;
  rec.dirty = {1};
  rec.terms = {{"a", {{0, 1}, {2, 2}}}, {"b", {{0, 1}}}, {"gone", {}}};
  rec.empty_docs = {3};
  return rec;
}

// Document 0 has length 1 + 1, document 2 has 2 and document 3 has 0, so the total is 4. Slot 1 is
// only dirty and adds no document, which leaves three.
TEST(TextIndexSection, RebuildsDenseTermIdsAndEmptyDocuments) {
  auto decoded = decode_text_index_section(section_of(sample_record()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  const TextIndexRecord& rec = decoded->front();
  EXPECT_EQ(rec.dirty, std::vector<std::uint32_t>{1});
  const text_index::TextIndex index = rebuild_text_index(rec.terms, rec.empty_docs);
  EXPECT_FALSE(text_index::self_check(index));
  EXPECT_EQ(index.term_count(), 2u);  // the term without postings takes no id
  EXPECT_EQ(index.dictionary.at("a"), 0u);
  EXPECT_EQ(index.dictionary.at("b"), 1u);
  EXPECT_EQ(index.document_count(), 3u);
  EXPECT_EQ(index.docs.at(0).length, 2u);
  EXPECT_EQ(index.docs.at(2).length, 2u);
  EXPECT_EQ(index.docs.at(3).length, 0u);
  EXPECT_EQ(index.total_len, 4u);
}

TEST(TextIndexSection, RefusesWhatIsNotAWholeSection) {
  const std::vector<std::uint8_t> good = section_of(sample_record());
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  // The last byte is the only empty-document slot, so its list announces one entry and then runs
  // out.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  EXPECT_FALSE(decode_text_index_section(trailing));
  EXPECT_FALSE(decode_text_index_section(truncated));
  EXPECT_FALSE(decode_text_index_section(section_of(sample_record(), "TQZRTIDX")));
  // The relationship section reads only under its own magic.
  EXPECT_TRUE(decode_text_index_section(section_of(sample_record(), "TQZRTIDX"), TextIndexEntity::Relationship));
  EXPECT_FALSE(decode_text_index_section(good, TextIndexEntity::Relationship));
  EXPECT_FALSE(decode_text_index_section(section_of(sample_record(), "TQZTIDX1", 2)));
  // Eleven bytes are one short of the magic and the version, so this stops at the size test.
  EXPECT_FALSE(decode_text_index_section(std::span<const std::uint8_t>(good.data(), 11)));
}

TEST(TextIndexSection, PostingsOutOfOrderFailTheSelfCheck) {
  TextIndexRecord rec = sample_record();
  // The rebuild keeps the order it is given, so slot 2 still stands before slot 0 when the index
  // is checked.
  rec.terms[0].postings = {{2, 2}, {0, 1}};
  const text_index::TextIndex index = rebuild_text_index(rec.terms, rec.empty_docs);
  EXPECT_TRUE(text_index::self_check(index));
}

TEST(TextIndexSection, ARecordLeftOutIsNamed) {
  DirGraph g = DirGraph::create();
  // The graph is empty, so the section reads well but its one record fails the test for the node
  // type.
  TextIndexInstall out = install_node_text_indexes(g, section_of(sample_record()));
  EXPECT_TRUE(out.readable);
  EXPECT_EQ(out.installed, 0u);
  ASSERT_EQ(out.dropped.size(), 1u);
  EXPECT_EQ(out.dropped[0].first, "Doc.body");
  // Three bytes cannot hold the header. This shows as an unreadable section, not as a dropped
  // record.
  EXPECT_FALSE(install_node_text_indexes(g, std::vector<std::uint8_t>{1, 2, 3}).readable);
}

// A record is restored unless it indexes a property the load rewrote (for
// nodes, also the column named inside), or is a relationship record whose
// inner column has another name than its property.
TEST(TextIndexSection, RecordsOverRewrittenOrRenamedColumnsAreLeftOut) {
  // Install asks only that the types Doc and R exist; it does not ask that each slot in the record
  // has an entity. The sample record can therefore go over this small graph unchanged.
  SharedDirGraph shared = make_cow<DirGraph>(DirGraph::create());
  ASSERT_TRUE(cypher::exec::execute_mut(dir_graph_make_mut(shared),
                                        "CREATE (:Doc {body: 'a b'})-[:R {body: 'a'}]->(:Doc {body: 'b'})", {})
                  .ok());
  DirGraph& g = dir_graph_make_mut(shared);
  struct Case {
    TextIndexEntity entity;
    std::string column;
    RewrittenProperties rewritten;
    bool restored;
  };
  const TextIndexEntity node = TextIndexEntity::Node, rel = TextIndexEntity::Relationship;
  // The record's property stays body throughout. The rows with rewritten pairs that still restore
  // show that type and property must both match: Doc.other and R.body leave Doc.body alone, and
  // Doc.body leaves R.body alone.
  const std::vector<Case> cases = {
      {node, "text", {}, true},
      {node, "text", {{"Doc", "text"}}, false},
      {node, "body", {{"Doc", "body"}}, false},
      {node, "body", {{"Doc", "other"}, {"R", "body"}}, true},
      {rel, "body", {}, true},
      {rel, "text", {}, false},
      {rel, "body", {{"R", "body"}}, false},
      {rel, "body", {{"Doc", "body"}}, true},
  };
  for (const Case& c : cases) {
    TextIndexRecord rec = sample_record();
    rec.type_name = c.entity == node ? "Doc" : "R";
    rec.column = c.column;
    const auto bytes = section_of(rec, c.entity == node ? "TQZTIDX1" : "TQZRTIDX");
    const TextIndexInstall out = install_text_indexes(g, bytes, c.entity, c.rewritten);
    SCOPED_TRACE(rec.type_name + " column " + c.column);
    EXPECT_EQ(out.installed, c.restored ? 1u : 0u);
    ASSERT_EQ(out.dropped.size(), c.restored ? 0u : 1u);
    // The key is made from the property even where the column was the reason.
    if (!c.restored) EXPECT_EQ(out.dropped[0].first, rec.type_name + ".body");
    if (c.restored) {
      auto found =
          c.entity == node ? find_node_text_index(g, "Doc", "body") : find_relationship_text_index(g, "R", "body");
      EXPECT_NE(found, nullptr) << "registered under its property";
      // Dropping the index also clears the graph for the next row, whose lookup could otherwise
      // find this one.
      EXPECT_TRUE(c.entity == node ? drop_node_text_index(g, "Doc", "body")
                                   : drop_relationship_text_index(g, "R", "body"));
    }
  }
}

}  // namespace
}  // namespace tessel::embeddings
