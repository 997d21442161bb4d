#include "graph/io/ntriples/entity_lines.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/ntriples_load.h"

namespace tessel::ntriples {
namespace {

const std::string kXsd = "http://www.w3.org/2001/XMLSchema#";

std::string line(std::string_view s, std::string_view p, std::string_view o) {
  return "<http://www.wikidata.org/entity/" + std::string(s) + "> <" + std::string(p) + "> " + std::string(o) + " .\n";
}
std::string direct(std::string_view s, std::string_view prop, std::string_view o) {
  return line(s, "http://www.wikidata.org/prop/direct/" + std::string(prop), o);
}

TEST(EntityLines, TypedLiteralValues) {
  struct Case {
    std::string lexical, datatype;
    Value expected;
  };
  const Case cases[] = {
      {"42", "integer", Value(std::int64_t{42})},
      {"-7", "integer", Value(std::int64_t{-7})},
      {"1e3", "integer", Value("1e3")},
      {"99999999999999999999", "integer", Value("99999999999999999999")},
      {"+1.5", "decimal", Value(1.5)},
      {"++7", "decimal", Value(std::int64_t{7})},
      {"abc", "decimal", Value("abc")},
      {"2.5E1", "double", Value(25.0)},
      {"0x10", "double", Value("0x10")},
      {"true", "boolean", Value(true)},
      {"0", "boolean", Value(false)},
      {"TRUE", "boolean", Value("TRUE")},
      {"2020-01-01T00:00:00Z", "dateTime", Value("2020-01-01T00:00:00Z")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typed_literal_value(c.lexical, kXsd + c.datatype), c.expected) << c.lexical << " " << c.datatype;
}

TEST(EntityLines, ObjectTermsAndEscapes) {
  auto plain = parse_object_term(R"("A\u0041\q\U0001F600\uZZZZend")");
  EXPECT_EQ(plain.kind, ObjectKind::Plain);
  EXPECT_EQ(plain.text,
            "AA\\q\xF0\x9F\x98\x80"
            "end");
  auto tagged = parse_object_term(R"("x\"y"@de)");
  EXPECT_EQ(tagged.kind, ObjectKind::Language);
  EXPECT_EQ(tagged.text, "x\"y");
  EXPECT_EQ(tagged.tag, "de");
  EXPECT_EQ(accepted_literal_text(tagged, std::set<std::string>{"en"}), std::nullopt);
  EXPECT_EQ(accepted_literal_text(tagged, std::nullopt), "x\"y");
  EXPECT_EQ(accepted_literal_text(tagged, std::set<std::string>{}), std::nullopt);
  EXPECT_EQ(accepted_literal_text(parse_object_term("\"p\""), std::set<std::string>{}), "p");
  auto entity = parse_object_term("<http://www.wikidata.org/entity/Q5>");
  EXPECT_EQ(entity.kind, ObjectKind::Entity);
  EXPECT_EQ(entity.text, "Q5");
  EXPECT_EQ(parse_object_term("<http://www.wikidata.org/entity/P5>").kind, ObjectKind::Other);
  EXPECT_EQ(parse_object_term("_:b0").kind, ObjectKind::Other);

  for (const char* bad : {"<http://www.wikidata.org/entity/Q1>  <http://p> \"x\" .",
                          "<http://www.wikidata.org/entity/Q1>\t<http://p> \"x\" .",
                          "<http://www.wikidata.org/entity/Q1> <http://p> \"x\"", "<a> <b> ."})
    EXPECT_FALSE(split_ntriples_line(bad)) << bad;
  auto split = split_ntriples_line("  <s> <p> \"a b\"  .\r\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->object, "\"a b\"");

  EXPECT_EQ(q_number_of("Q+7"), 7u);
  EXPECT_EQ(q_number_of("Q007"), 7u);
  for (const char* no : {"Q", "Q+", "Q-5", "Q4294967296", "L5", "Q5a"}) EXPECT_FALSE(q_number_of(no)) << no;
}

TEST(EntityLines, GroupsRunsAndHonoursLimits) {
  const std::string text = direct("Q1", "P31", "<http://www.wikidata.org/entity/Q5>") +
                           direct("Q1", "P31", "<http://www.wikidata.org/entity/Q6>") +
                           line("Q1", "http://www.w3.org/2000/01/rdf-schema#label", "\"one\"") +
                           line("Q1", "http://www.w3.org/2000/01/rdf-schema#label", "\"uno\"") +
                           line("Q1", "http://www.w3.org/2004/02/skos/core#altLabel", "\"alias\"") +
                           direct("Q2", "P5", "\"x\"") + direct("Q1", "P5", "\"again\"");
  auto read_all = [&](EntityReadOptions options) {
    std::vector<EntityRecord> out;
    EntityLineReader reader(options, [&](EntityRecord&& r) -> MessageOr<void> {
      out.push_back(std::move(r));
      return {};
    });
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start) + 1;
      auto admitted = reader.admit(std::string_view(text).substr(start, end - start));
      EXPECT_TRUE(admitted.ok());
      if (*admitted == EntityLineReader::Admit::End) break;
      start = end;
    }
    EXPECT_TRUE(reader.finish().ok());
    return std::pair{out, reader.triples_scanned()};
  };
  auto [all, scanned] = read_all({});
  ASSERT_EQ(all.size(), 3u);  // Q1, Q2, and Q1 again
  EXPECT_EQ(scanned, 7u);
  EXPECT_EQ(all[0].type, "Q5");
  EXPECT_EQ(all[0].edges.size(), 2u);
  EXPECT_EQ(all[0].label, "uno");
  EXPECT_EQ(all[2].id, "Q1");

  EntityReadOptions renamed;
  renamed.predicate_labels = {{"P31", "instance_of"}};
  EXPECT_EQ(read_all(renamed).first[0].edges[0].first, "instance_of");
  EXPECT_EQ(read_all(renamed).first[0].type, "Q5");
  EntityReadOptions filtered;
  filtered.predicates = std::set<std::string>{"P5"};
  EXPECT_FALSE(read_all(filtered).first[0].type);

  EntityReadOptions few;
  few.max_triples = 4;
  EXPECT_EQ(read_all(few).second, 4u);
  EntityReadOptions one;
  one.max_entities = 1;
  auto [first_only, counted] = read_all(one);
  EXPECT_EQ(first_only.size(), 1u);
  EXPECT_EQ(counted, 6u);  // the first Q2 line is counted, not used
}

TEST(EntityLines, InvalidUtf8StopsTheRead) {
  EntityReadOptions options;
  EntityLineReader reader(options, [](EntityRecord&&) -> MessageOr<void> { return {}; });
  auto admitted = reader.admit(direct("Q1", "P5", "\"\xff\""));
  ASSERT_FALSE(admitted.ok());
  EXPECT_TRUE(admitted.message().starts_with("N-Triples input contains invalid UTF-8 in an accepted entity line: "));
}

TEST(LabelJournal, CutsLongLabelsAndStopsAtTornRecords) {
  char dir[] = "/tmp/tessel_journal_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/labels.bin";
  {
    auto w = LabelJournalWriter::create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->append(5, "human").ok());
    ASSERT_TRUE(w->append(6, std::string(65534, 'a') + "\xE2\x82\xAC").ok());  // the euro sign would straddle the cut
    ASSERT_TRUE(w->append(5, "person").ok());
    EXPECT_EQ(w->truncated(), 1u);
    ASSERT_TRUE(w->finish().ok());
    EXPECT_FALSE(LabelJournalWriter::create(path).ok());  // never over an existing file
  }
  auto read = read_label_journal(path, {5, 6});
  EXPECT_EQ(read.labels[5], "person");
  EXPECT_EQ(read.labels[6].size(), 65534u);
  EXPECT_TRUE(read.notes.empty());

  const auto full = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, full - 1);
  read = read_label_journal(path, {5});
  EXPECT_EQ(read.labels[5], "human");
  ASSERT_EQ(read.notes.size(), 1u);
  EXPECT_NE(read.notes[0].find("(payload extends past end of file)"), std::string::npos);
  std::filesystem::resize_file(path, 3);
  EXPECT_NE(read_label_journal(path, {5}).notes.at(0).find("byte offset 0 (partial qnum header)"), std::string::npos);
  std::filesystem::resize_file(path, 5);
  EXPECT_NE(read_label_journal(path, {5}).notes.at(0).find("partial length header"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(NTriplesLoad, CountAndElapsedTexts) {
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1.0K"}, {999999, "1000.0K"}, {1000000, "1.0M"}, {2345678, "2.3M"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(format_count(n), text);
  const std::pair<double, const char*> times[] = {{0.04, "0.0s"},   {59.9, "59.9s"},    {60, "1m00s"},
                                                  {3599, "59m59s"}, {3600, "1h00m00s"}, {90061, "25h01m01s"}};
  for (const auto& [s, text] : times) EXPECT_EQ(format_elapsed(s), text);
}

}  // namespace
}  // namespace tessel::ntriples
