#include "graph/embeddings/text_index_section.h"

#include <gtest/gtest.h>

#include "datatypes/postcard.h"

namespace tessel::embeddings {
namespace {

// A section of one record as a saved graph would hold it.
std::vector<std::uint8_t> section_of(const TextIndexRecord& rec, std::string_view magic = "TQZTIDX1",
                                     std::uint32_t version = 1) {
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
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  EXPECT_FALSE(decode_text_index_section(trailing));
  EXPECT_FALSE(decode_text_index_section(truncated));
  EXPECT_FALSE(decode_text_index_section(section_of(sample_record(), "TQZRTIDX")));
  // The relationship section reads only under its own magic.
  EXPECT_TRUE(decode_text_index_section(section_of(sample_record(), "TQZRTIDX"), TextIndexEntity::Relationship));
  EXPECT_FALSE(decode_text_index_section(good, TextIndexEntity::Relationship));
  EXPECT_FALSE(decode_text_index_section(section_of(sample_record(), "TQZTIDX1", 2)));
  EXPECT_FALSE(decode_text_index_section(std::span<const std::uint8_t>(good.data(), 11)));
}

TEST(TextIndexSection, PostingsOutOfOrderFailTheSelfCheck) {
  TextIndexRecord rec = sample_record();
  rec.terms[0].postings = {{2, 2}, {0, 1}};
  const text_index::TextIndex index = rebuild_text_index(rec.terms, rec.empty_docs);
  EXPECT_TRUE(text_index::self_check(index));
}

TEST(TextIndexSection, ARecordLeftOutIsNamed) {
  DirGraph g = DirGraph::create();
  TextIndexInstall out = install_node_text_indexes(g, section_of(sample_record()));
  EXPECT_TRUE(out.readable);
  EXPECT_EQ(out.installed, 0u);
  ASSERT_EQ(out.dropped.size(), 1u);
  EXPECT_EQ(out.dropped[0].first, "Doc.body");
  EXPECT_FALSE(install_node_text_indexes(g, std::vector<std::uint8_t>{1, 2, 3}).readable);
}

}  // namespace
}  // namespace tessel::embeddings
