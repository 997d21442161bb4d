/*
 * Exercises the N-Triples load from single literals up to finished column files. The parsing tests
 * compare fixed inputs with expected values, and then read the same lines singly and in batches to
 * require identical records, counts, progress points and errors. The storage tests write label
 * journals, property logs and column files into temporary directories, read them back, and shorten
 * or forge some of them to pin down the error texts. The column builder tests run the chain from
 * property log and type statistics to a mapped store view.
 */
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/file/column_metadata.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "datatypes/byte_order.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/ntriples_load.h"
#include "graph/io/ntriples/property_log.h"

namespace tessel::ntriples {
namespace {

const std::string kXsd = "http://www.w3.org/2001/XMLSchema#";

// Produces the exact shape split_ntriples_line wants, one space after each IRI and whitespace
// before the dot. The object goes in as given, so callers supply its quotes or angle brackets.
std::string line(std::string_view s, std::string_view p, std::string_view o) {
  return "<http://www.wikidata.org/entity/" + std::string(s) + "> <" + std::string(p) + "> " + std::string(o) + " .\n";
}
std::string direct(std::string_view s, std::string_view prop, std::string_view o) {
  return line(s, "http://www.wikidata.org/prop/direct/" + std::string(prop), o);
}

// Pins which lexical forms become typed values and which stay text.
TEST(EntityLines, TypedLiteralValues) {
  struct Case {
    std::string lexical, datatype;
    Value expected;
  };
  // "1e3" stays text as an integer because only digits are allowed there, and the twenty nines
  // exceed 64 bits. "++7" loses both signs as a decimal and becomes an integer, not a double.
  // "0x10" is something strtod would read, so it has to be refused beforehand.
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
  // The literal is split because the "e" of "end" is a hexadecimal digit and would otherwise be
  // read as part of the \x80 escape.
  EXPECT_EQ(plain.text,
            "AA\\q\xF0\x9F\x98\x80"
            "end");
  auto tagged = parse_object_term(R"("x\"y"@de)");
  EXPECT_EQ(tagged.kind, ObjectKind::Language);
  EXPECT_EQ(tagged.text, "x\"y");
  EXPECT_EQ(tagged.tag, "de");
  // The next four checks separate the language cases: a set without the tag refuses, no set
  // accepts, an empty set refuses, and a plain literal passes even an empty set.
  EXPECT_EQ(accepted_literal_text(tagged, std::set<std::string>{"en"}), std::nullopt);
  EXPECT_EQ(accepted_literal_text(tagged, std::nullopt), "x\"y");
  EXPECT_EQ(accepted_literal_text(tagged, std::set<std::string>{}), std::nullopt);
  EXPECT_EQ(accepted_literal_text(parse_object_term("\"p\""), std::set<std::string>{}), "p");
  auto entity = parse_object_term("<http://www.wikidata.org/entity/Q5>");
  EXPECT_EQ(entity.kind, ObjectKind::Entity);
  EXPECT_EQ(entity.text, "Q5");
  // A property IRI shares the site but not the entity prefix followed by "Q", so it makes no edge.
  EXPECT_EQ(parse_object_term("<http://www.wikidata.org/entity/P5>").kind, ObjectKind::Other);
  EXPECT_EQ(parse_object_term("_:b0").kind, ObjectKind::Other);

  // In turn: two spaces after the subject, a tab in place of the space, no final dot, and no
  // object.
  for (const char* bad : {"<http://www.wikidata.org/entity/Q1>  <http://p> \"x\" .",
                          "<http://www.wikidata.org/entity/Q1>\t<http://p> \"x\" .",
                          "<http://www.wikidata.org/entity/Q1> <http://p> \"x\"", "<a> <b> ."})
    EXPECT_FALSE(split_ntriples_line(bad)) << bad;
  // Outer whitespace and the carriage return are trimmed, and extra blanks before the dot do not
  // end up in the object.
  auto split = split_ntriples_line("  <s> <p> \"a b\"  .\r\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->object, "\"a b\"");

  EXPECT_EQ(q_number_of("Q+7"), 7u);
  EXPECT_EQ(q_number_of("Q007"), 7u);
  // 4294967296 is two to the power 32, the first number that no longer fits. The others lack
  // digits, carry a minus or trailing letter, or do not start with "Q".
  for (const char* no : {"Q", "Q+", "Q-5", "Q4294967296", "L5", "Q5a"}) EXPECT_FALSE(q_number_of(no)) << no;
}

TEST(EntityLines, GroupsRunsAndHonoursLimits) {
  // Seven lines: five for Q1, one for Q2, then Q1 again. The expected counts below follow from
  // this order.
  const std::string text = direct("Q1", "P31", "<http://www.wikidata.org/entity/Q5>") +
                           direct("Q1", "P31", "<http://www.wikidata.org/entity/Q6>") +
                           line("Q1", "http://www.w3.org/2000/01/rdf-schema#label", "\"one\"") +
                           line("Q1", "http://www.w3.org/2000/01/rdf-schema#label", "\"uno\"") +
                           line("Q1", "http://www.w3.org/2004/02/skos/core#altLabel", "\"alias\"") +
                           direct("Q2", "P5", "\"x\"") + direct("Q1", "P5", "\"again\"");
  // The options are taken by value and live until the lambda returns, which matters because the
  // reader keeps a reference to them and not a copy.
  auto read_all = [&](EntityReadOptions options) {
    std::vector<EntityRecord> out;
    EntityLineReader reader(options, [&](EntityRecord&& r) -> MessageOr<void> {
      out.push_back(std::move(r));
      return {};
    });
    std::size_t start = 0;
    while (start < text.size()) {
      // The slice includes the newline, which admit accepts. Every line built by the helpers ends
      // in one, so find succeeds each time.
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
  // The altLabel line is counted although its predicate stores nothing.
  EXPECT_EQ(scanned, 7u);
  // The second P31 target adds an edge but does not replace the class.
  EXPECT_EQ(all[0].type, "Q5");
  EXPECT_EQ(all[0].edges.size(), 2u);
  // The second label line overwrites "one".
  EXPECT_EQ(all[0].label, "uno");
  EXPECT_EQ(all[2].id, "Q1");

  EntityReadOptions renamed;
  renamed.predicate_labels = {{"P31", "instance_of"}};
  EXPECT_EQ(read_all(renamed).first[0].edges[0].first, "instance_of");
  // Renaming changes the edge name alone; the type is still recognised by the raw P31 id.
  EXPECT_EQ(read_all(renamed).first[0].type, "Q5");
  EntityReadOptions filtered;
  filtered.predicates = std::set<std::string>{"P5"};
  // The label lines still open a record for Q1, so index 0 exists, but its P31 lines are filtered
  // out before they can set the type.
  EXPECT_FALSE(read_all(filtered).first[0].type);

  EntityReadOptions few;
  few.max_triples = 4;
  // The fifth call returns End without counting its line, so the count stays at 4.
  EXPECT_EQ(read_all(few).second, 4u);
  EntityReadOptions one;
  one.max_entities = 1;
  auto [first_only, counted] = read_all(one);
  // The first Q2 line hands over Q1 and stops the reader. The line after it gets End, and finish
  // finds nothing open.
  EXPECT_EQ(first_only.size(), 1u);
  EXPECT_EQ(counted, 6u);  // the first Q2 line is counted, not used
}

// What a read hands over, the counts, and the counts at each progress point.
struct ReadTrace {
  std::vector<EntityRecord> records;
  // Pairs of lines scanned and entities written, in that order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
  std::uint64_t scanned = 0;
  // Set when the read failed; the other fields then show how far it came.
  std::optional<std::string> error;
};

// Takes the traces field by field so that a failure names the part that differs.
void expect_same_trace(const ReadTrace& a, const ReadTrace& b) {
  EXPECT_EQ(a.scanned, b.scanned);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.error, b.error);
  // Stops here on a difference, since the loop indexes both lists by the length of the first.
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const EntityRecord &x = a.records[i], &y = b.records[i];
    EXPECT_EQ(x.id, y.id) << i;
    EXPECT_EQ(x.edges, y.edges) << i;
    EXPECT_EQ(x.label, y.label) << i;
    EXPECT_EQ(x.description, y.description) << i;
    EXPECT_EQ(x.type, y.type) << i;
    EXPECT_EQ(x.properties, y.properties) << i;
  }
}

// Reads `batches` (each a list of lines) line by line, or batch by batch
// as the parsing threads hand them over, with a progress point every 5
// lines.
ReadTrace read_batches(const std::vector<std::vector<std::string>>& batches, const EntityReadOptions& options,
                       bool by_batch) {
  ReadTrace trace;
  EntityLineReader reader(options, [&](EntityRecord&& r) -> MessageOr<void> {
    trace.records.push_back(std::move(r));
    return {};
  });
  // One countdown serves both ways of reading, so a batch admitted line by line leaves the
  // progress points in step for a following batch taken whole.
  std::uint64_t countdown = 5;
  auto point = [&]() -> MessageOr<void> {
    trace.points.emplace_back(reader.triples_scanned(), reader.entities_written());
    return {};
  };
  // Wrapped in a lambda returning a message result so that TESSEL_TRY_MSG can leave early from any
  // depth; the error then lands in the trace.
  auto run = [&]() -> MessageOr<void> {
    for (const auto& lines : batches) {
      std::string bytes;
      std::vector<std::uint32_t> starts;
      for (const auto& l : lines) {
        // The offset is taken before the line is appended, so it marks the line's first byte.
        starts.push_back(static_cast<std::uint32_t>(bytes.size()));
        bytes += l;
      }
      if (by_batch) {
        ParsedLines parsed = parse_entity_lines(options, bytes, starts);
        // A refused batch falls through to the loop below and is read again from its strings. That
        // is how limits inside a batch and invalid UTF-8 get the same outcome as single lines.
        if (reader.takes_whole(parsed)) {
          TESSEL_TRY_MSG(reader.admit_parsed(std::move(parsed), countdown, 5, point));
          continue;
        }
      }
      for (const auto& l : lines) {
        auto admitted = TESSEL_TRY_MSG(reader.admit(l));
        // End is not an error: the record still open is handed over and the remaining batches are
        // left unread.
        if (admitted == EntityLineReader::Admit::End) return reader.finish();
        // Counting down after admit makes the point see the line just read, which is the order
        // count_lines keeps as well.
        if (--countdown > 0) continue;
        countdown = 5;
        TESSEL_TRY_MSG(point());
      }
    }
    return reader.finish();
  };
  if (auto done = run(); !done.ok()) trace.error = done.message();
  // Read after a failure too, so both ways must stop at the same line count.
  trace.scanned = reader.triples_scanned();
  return trace;
}

TEST(EntityLines, BatchesGroupedApartReadAsLineByLine) {
  // Subjects whose runs cross batch ends, a subject met again after
  // others, malformed lines and lines that name no entity at a batch's
  // start and inside runs, blank-node and literal objects.
  std::vector<std::string> lines;
  for (int e = 0; e < 40; ++e) {
    // With 40 rounds over 29 ids, rounds 29 to 39 return to subjects that other subjects have
    // followed, so these form new records instead of joining the old ones.
    const std::string q = "Q" + std::to_string(100 + e % 29);  // Q100..Q110 come back later
    lines.push_back(line(q, "http://www.w3.org/2000/01/rdf-schema#label", fmt::format("\"entity {}\"@en", e)));
    // Two spaces after the subject break the line grammar, so this line is skipped in the middle
    // of a run without ending it.
    if (e % 3 == 0) lines.push_back("<http://www.wikidata.org/entity/Q" + std::to_string(e) + ">  <x> \"two\" .\n");
    lines.push_back(direct(q, "P31", fmt::format("<http://www.wikidata.org/entity/Q{}>", e % 4)));
    lines.push_back(direct(q, "P50", "_:b" + std::to_string(e)));
    lines.push_back(direct(q, "P1082", fmt::format("\"{}\"^^<{}integer>", e, kXsd)));
    if (e % 5 == 0)
      lines.push_back(line("P" + std::to_string(e), "http://www.w3.org/2000/01/rdf-schema#label", "\"p\""));
    // The same property as the integer above, so the later decimal replaces it. If a batch border
    // falls between the two, join_run has to give the same winner.
    lines.push_back(direct(q, "P1082", fmt::format("\"{}.5\"^^<{}decimal>", e, kXsd)));
    lines.push_back(direct(q, "P69", fmt::format("<http://www.wikidata.org/entity/Q{}>", 100 + (e * 7) % 29)));
    if (e % 4 == 1) lines.push_back(line(q, "http://schema.org/description", "\"d\"@de"));
  }
  // The rounds make 272 lines. A size of 1 sends each continued subject through a join across
  // batches, 1000 puts everything in one batch, and the sizes between cut runs at shifting places.
  for (std::size_t cut : {1u, 3u, 7u, 64u, 1000u}) {
    std::vector<std::vector<std::string>> batches;
    for (std::size_t i = 0; i < lines.size(); i += cut)
      batches.emplace_back(lines.begin() + i, lines.begin() + std::min(lines.size(), i + cut));
    EntityReadOptions plain;
    EntityReadOptions few;
    // 101 is no multiple of 3, 7 or 64, so with those sizes the limit falls inside a batch, and
    // takes_whole has to refuse that one.
    few.max_triples = 101;
    EntityReadOptions some;
    // Fewer than the subjects available, so the reader stops at the start of an entity it does not
    // open.
    some.max_entities = 17;
    EntityReadOptions german;
    // Drops the English labels and keeps the German descriptions; the renaming adds edge names
    // that differ from the property ids.
    german.languages = std::set<std::string>{"de"};
    german.predicate_labels = {{"P69", "educated_at"}};
    for (const EntityReadOptions* options : {&plain, &few, &some, &german}) {
      SCOPED_TRACE(fmt::format("batches of {}", cut));
      expect_same_trace(read_batches(batches, *options, false), read_batches(batches, *options, true));
    }
    // A line that is not valid UTF-8 in a later batch: the same records
    // before it and the same error.
    auto broken = batches;
    // Replaces the last line of a batch about two thirds in, so valid lines precede the bad one
    // wherever a batch holds more than one. With a single batch the index is 0.
    broken[broken.size() * 2 / 3].back() = direct("Q7", "P5", "\"\xff\"");
    const ReadTrace one_by_one = read_batches(broken, plain, false);
    // Without this, two reads that both missed the bad line would compare equal and the test would
    // pass.
    ASSERT_TRUE(one_by_one.error);
    EXPECT_TRUE(one_by_one.error->starts_with("N-Triples input contains invalid UTF-8 in an accepted entity line: "));
    expect_same_trace(one_by_one, read_batches(broken, plain, true));
  }
}

TEST(EntityLines, InvalidUtf8StopsTheRead) {
  EntityReadOptions options;
  EntityLineReader reader(options, [](EntityRecord&&) -> MessageOr<void> { return {}; });
  // The byte 0xFF cannot occur in UTF-8. The line is otherwise well formed, so the encoding check
  // is what refuses it.
  auto admitted = reader.admit(direct("Q1", "P5", "\"\xff\""));
  ASSERT_FALSE(admitted.ok());
  EXPECT_TRUE(admitted.message().starts_with("N-Triples input contains invalid UTF-8 in an accepted entity line: "));
}

// Covers three rules of the journal: long labels are cut at a character border, the last record
// for a number wins, and reading stops with a note at an incomplete record.
TEST(LabelJournal, CutsLongLabelsAndStopsAtTornRecords) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/tessel_journal_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/labels.bin";
  {
    auto w = LabelJournalWriter::create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->append(5, "human").ok());
    // 65534 letters and a three-byte sign make 65537 bytes.
    ASSERT_TRUE(w->append(6, std::string(65534, 'a') + "\xE2\x82\xAC").ok());  // the euro sign would straddle the cut
    ASSERT_TRUE(w->append(5, "person").ok());
    EXPECT_EQ(w->truncated(), 1u);
    ASSERT_TRUE(w->finish().ok());
    EXPECT_FALSE(LabelJournalWriter::create(path).ok());  // never over an existing file
  }
  auto read = read_label_journal(path, {5, 6});
  // Number 5 was written twice, and the later label is the one returned.
  EXPECT_EQ(read.labels[5], "person");
  // The sign is dropped whole, since keeping a part of it would leave invalid UTF-8.
  EXPECT_EQ(read.labels[6].size(), 65534u);
  EXPECT_TRUE(read.notes.empty());

  const auto full = std::filesystem::file_size(path);
  // Losing one byte tears the last record, so "person" is no longer readable and the earlier
  // "human" counts again.
  std::filesystem::resize_file(path, full - 1);
  read = read_label_journal(path, {5});
  EXPECT_EQ(read.labels[5], "human");
  ASSERT_EQ(read.notes.size(), 1u);
  EXPECT_NE(read.notes[0].find("(payload extends past end of file)"), std::string::npos);
  std::filesystem::resize_file(path, 3);
  EXPECT_NE(read_label_journal(path, {5}).notes.at(0).find("byte offset 0 (partial qnum header)"), std::string::npos);
  // Growing the file from 3 to 5 bytes appends zeros. That completes the number header but not the
  // length header, so the note changes.
  std::filesystem::resize_file(path, 5);
  EXPECT_NE(read_label_journal(path, {5}).notes.at(0).find("partial length header"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(NTriplesLoad, CountAndElapsedTexts) {
  // The unit is chosen before rounding: 999999 is still below a million, so it shows as 1000.0K
  // and not as 1.0M.
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1.0K"}, {999999, "1000.0K"}, {1000000, "1.0M"}, {2345678, "2.3M"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(format_count(n), text);
  // Tenths appear below one minute only. Hours do not roll over into days: 90061 seconds is 25
  // hours, 1 minute and 1 second.
  const std::pair<double, const char*> times[] = {{0.04, "0.0s"},   {59.9, "59.9s"},    {60, "1m00s"},
                                                  {3599, "59m59s"}, {3600, "1h00m00s"}, {90061, "25h01m01s"}};
  for (const auto& [s, text] : times) EXPECT_EQ(format_elapsed(s), text);
}

}  // namespace
}  // namespace tessel::ntriples

namespace tessel::ntriples {
namespace {

// Owns one temporary directory for a test and removes it with its contents on destruction, which
// also happens when a failed ASSERT returns early.
class ColumnScratchDir {
 public:
  ColumnScratchDir() {
    char pattern[] = "/tmp/column_builder_test_XXXXXX";
    // The string copies the name, because the array mkdtemp fills is gone when the constructor
    // ends.
    path_ = ::mkdtemp(pattern);
  }
  ~ColumnScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Compresses arbitrary bytes into a file so that tests can forge headers and broken records that
// PropertyLogWriter would not produce.
void write_zstd_file(const std::string& path, std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // The buffer starts at the worst-case size and is then cut to the length actually written.
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be opened right away.
  std::ofstream(path, std::ios::binary) << out;
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PropertyLog, RecordsComeBackAsWritten) {
  ColumnScratchDir dir;
  const std::string path = dir.file("log.zst");
  auto w = PropertyLogWriter::create(path);
  ASSERT_TRUE(w.ok()) << w.message();
  std::vector<PropertyLogRecord> records;
  records.push_back(
      {name_key("T"),
       3,
       Value(UniqueId{42}),
       Value("Douglas"),
       {{name_key("a"), Value(std::int64_t{-7})}, {name_key("b"), Value(2.5)}, {name_key("c"), Value("x")}}});
  // The sparse counterpart of the first record: a text id, a null title and no properties, each of
  // which has to come back unchanged.
  records.push_back({name_key("U"), 9, Value("L1"), Value::null(), {}});
  for (const auto& r : records) ASSERT_TRUE(w->append(r).ok());
  ASSERT_TRUE(w->finish().ok());
  // Created exclusively: a second writer on the same path is refused.
  EXPECT_FALSE(PropertyLogWriter::create(path).ok());

  auto r = PropertyLogReader::open(path);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const auto& want : records) {
    auto got = r->next();
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->type_key, want.type_key);
    EXPECT_EQ((*got)->node, want.node);
    EXPECT_EQ((*got)->id, want.id);
    EXPECT_EQ((*got)->title, want.title);
    EXPECT_EQ((*got)->properties, want.properties);
  }
  // The end of the log is a success holding no record, which keeps it apart from a read error.
  auto end = r->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(PropertyLog, HeadersAndDamageAreRefused) {
  ColumnScratchDir dir;
  struct Case {
    std::string bytes, message;
  };
  // The explicit length fixes the header at the four letters and the version byte. The fields that
  // follow are eight, four and four bytes wide, the last being the payload length.
  std::string big_payload("TPRL\x02", 5);
  put_le(big_payload, 1, 8);
  put_le(big_payload, 0, 4);
  put_le(big_payload, 268435457, 4);
  // Ends after the first eight-byte field, in the middle of a record's header.
  std::string torn("TPRL\x02", 5);
  put_le(torn, 1, 8);
  const Case cases[] = {
      {"", "unversioned or truncated property log; rebuild the N-Triples graph"},
      {"TPRL", "unversioned or truncated property log; rebuild the N-Triples graph"},
      {"XPRL\x02", "unversioned property log; rebuild the N-Triples graph"},
      {std::string("TPRL\x01", 5), "Unsupported pre-0.14 bincode persistence: property-log format v1"},
      {std::string("TPRL\x03", 5), "unsupported property-log format version 3"},
  };
  for (const auto& c : cases) {
    write_zstd_file(dir.file("h.zst"), c.bytes);
    auto r = PropertyLogReader::open(dir.file("h.zst"));
    ASSERT_FALSE(r.ok()) << c.message;
    // Compares the start of the message only, so an error may carry further text after it.
    EXPECT_EQ(r.message().substr(0, c.message.size()), c.message);
  }
  // A header with nothing after it is a valid log without records, not a truncated one.
  write_zstd_file(dir.file("h.zst"), std::string("TPRL\x02", 5));
  auto empty = PropertyLogReader::open(dir.file("h.zst"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->next()->has_value());

  write_zstd_file(dir.file("h.zst"), big_payload);
  auto big = PropertyLogReader::open(dir.file("h.zst"));
  ASSERT_TRUE(big.ok());
  auto rec = big->next();
  ASSERT_FALSE(rec.ok());
  // No payload bytes follow in this file, so getting the size message and not an end-of-file one
  // shows that the length is checked before anything is read.
  EXPECT_EQ(rec.message(), "property-log payload is 268435457 bytes; limit is 268435456");

  write_zstd_file(dir.file("h.zst"), torn);
  auto cut = PropertyLogReader::open(dir.file("h.zst"));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->next().message(), "property log: unexpected end of file");

  // A record claiming the whole limit over a few bytes is refused as torn
  // (the reader takes memory only as the bytes arrive).
  std::string claims_limit("TPRL\x02", 5);
  put_le(claims_limit, 1, 8);
  put_le(claims_limit, 0, 4);
  // Exactly the limit passes the size check, so the failure has to come from the ten bytes that
  // are all the file holds.
  put_le(claims_limit, 268435456, 4);
  claims_limit += std::string(10, '\x07');
  write_zstd_file(dir.file("h.zst"), claims_limit);
  auto claimed = PropertyLogReader::open(dir.file("h.zst"));
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->next().message(), "property log: unexpected end of file");
}

// The first record carries a million bytes of text. The small one after it shows that the reader
// stands at the right place once the big one is consumed.
TEST(PropertyLog, LargeRecordsReadAcrossBufferSteps) {
  ColumnScratchDir dir;
  const std::string path = dir.file("big.zst");
  auto w = PropertyLogWriter::create(path);
  ASSERT_TRUE(w.ok()) << w.message();
  const std::vector<PropertyLogRecord> records = {
      {name_key("T"),
       1,
       Value(std::string(700000, 'a')),
       Value("t"),
       {{name_key("p"), Value(std::string(300000, 'b'))}}},
      {name_key("T"), 2, Value("small"), Value::null(), {}},
  };
  for (const auto& r : records) ASSERT_TRUE(w->append(r).ok());
  ASSERT_TRUE(w->finish().ok());
  auto r = PropertyLogReader::open(path);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const auto& want : records) {
    auto got = r->next();
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->node, want.node);
    EXPECT_EQ((*got)->id, want.id);
    EXPECT_EQ((*got)->properties, want.properties);
  }
  EXPECT_FALSE(r->next()->has_value());
}

TEST(ColumnFile, TypeTagsAndMetadataRoundTrip) {
  for (std::string_view w : {"int64", "float64", "uniqueid", "bool", "date", "timestamp", "string"})
    EXPECT_TRUE(parse_column_type_tag(w).ok()) << w;
  // Tags match exactly: other letter case, a longer word or a shortened one are all refused.
  for (std::string_view w : {"Int64", "integer", "str"}) {
    auto r = parse_column_type_tag(w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), fmt::format("column type tag '{}' is not one this version of tessel knows", w));
  }
  ColumnTypeMeta m;
  m.type_name = "human";
  m.row_count = 3;
  // Twelve bytes for three rows, four bytes for each id.
  m.id_data = {0, 12};
  m.col_map = {{name_key("p").value, "int64", 0}};
  m.fixed_cols = {{"int64", {16, 24}, {40, 3}}};
  m.has_overflow = true;
  graph_file::Envelope envelope;
  envelope.types = {m};
  const std::string text = graph_file::column_metadata_json(envelope);
  // Fixes the order of the leading fields as well as their values, since the text is compared from
  // its first character.
  const std::string head = R"({"format":2,"types":[{"type_name":"human","row_count":3,"id_is_string":false)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"("files":{},"sidecars":{})"), std::string::npos);
  auto back = graph_file::parse_column_metadata_json(text);
  ASSERT_TRUE(back.ok()) << back.message();
  ASSERT_EQ(back->types.size(), 1U);
  // Writing the parsed metadata again must give the identical text, so a field lost on either side
  // shows up if it was written at all.
  EXPECT_EQ(graph_file::column_metadata_json(*back), text);

  // Ids of 8 bytes a row read as Int64; none at all (no rows) as UniqueId.
  auto bytes = storage::MappedFile::from_bytes(std::string(64, '\0'));
  ColumnTypeMeta wide;
  // Two rows over sixteen bytes of ids give the eight bytes a row that select Int64. The null
  // bytes start right after them, and both regions lie within the 64 bytes of backing data.
  wide.row_count = 2;
  wide.id_data = {0, 16};
  wide.id_nulls = {16, 2};
  auto wide_view = column_store_from_meta(wide, bytes);
  ASSERT_TRUE(wide_view.ok()) << wide_view.message();
  EXPECT_EQ(wide_view->id_fixed_code, storage::FixedCode::Int64);
  auto empty_view = column_store_from_meta(ColumnTypeMeta{}, bytes);
  ASSERT_TRUE(empty_view.ok()) << empty_view.message();
  EXPECT_EQ(empty_view->id_fixed_code, storage::FixedCode::UniqueId);
  // Copied from metadata that was just accepted, so the column's tag is the one thing left to
  // object to.
  ColumnTypeMeta bad = wide;
  bad.col_map = {{1, "integer", 0}};
  EXPECT_EQ(column_store_from_meta(bad, bytes).message(),
            "column type tag 'integer' is not one this version of tessel knows");
}

TEST(ColumnFile, BagsCountTheirEntriesAndRefuseMoreThanTheyCanCount) {
  std::string bag;
  ASSERT_TRUE(append_overflow_bag(bag, {{InternedKey{7}, Value(Point{51.5, -0.12})}}).ok());
  std::string want;
  // The expected layout: a two-byte entry count, an eight-byte key, a tag byte, a four-byte length
  // and the text. A point is stored as text, and "51.5,-0.12" is 10 characters long.
  put_le(want, 1, 2);
  put_le(want, 7, 8);
  want.push_back(6);
  put_le(want, 10, 4);
  want += "51.5,-0.12";
  EXPECT_EQ(bag, want);
  std::string empty;
  ASSERT_TRUE(append_overflow_bag(empty, {}).ok());
  // The length argument is needed because a plain literal would end at its first zero byte. An
  // empty bag is still written, as a count of zero.
  EXPECT_EQ(empty, std::string("\0\0", 2));
  // One entry more than the two-byte count can express.
  std::vector<std::pair<InternedKey, Value>> many(65536, {InternedKey{1}, Value(true)});
  std::string too_many;
  auto r = append_overflow_bag(too_many, many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "the row carries 65536 sparse properties; a row holds at most 65535");
  // The refusal comes before anything is appended, so the caller's buffer does not end up with
  // half a bag.
  EXPECT_TRUE(too_many.empty());
}

// Builds a small column file from a log and reads every cell back through
// the store view of its metadata.
TEST(ColumnBuilder, RowsLandInTheirPlannedRegions) {
  ColumnScratchDir dir;
  StringInterner interner;
  // The log stores keys, not names, so the builder needs this table to turn them back into text.
  for (const char* name : {"T", "title_only", "n", "f", "s", "rare"}) interner.insert_unchecked(name_key(name), name);
  const InternedKey n = name_key("n"), f = name_key("f"), s = name_key("s"), rare = name_key("rare");
  std::vector<PropertyLogRecord> records;
  // Row i has node 100 + i and id i + 1, so a mix-up of row, node and id shows in the checks
  // below.
  for (std::uint32_t i = 0; i < 40; ++i) {
    PropertyLogRecord r{
        name_key("T"), 100 + i, Value(UniqueId{i + 1}), i == 1 ? Value::null() : Value("t" + std::to_string(i)), {}};
    // n meets a float (widened) and a text (kept in the row's bag).
    r.properties.emplace_back(n, i == 3 ? Value(0.5) : i == 4 ? Value("four") : Value(std::int64_t{i}));
    r.properties.emplace_back(f, Value(static_cast<double>(i) + 0.25));
    // Present in every second row, which is enough to get a column of its own, with gaps at the
    // odd rows.
    if (i % 2 == 0) r.properties.emplace_back(s, Value("s" + std::to_string(i)));
    if (i == 7) r.properties.emplace_back(rare, Value(std::int64_t{77}));  // 1 of 40: sparse
    records.push_back(std::move(r));
  }
  records.push_back({name_key("Unplanned"), 999, Value(UniqueId{1}), Value("x"), {}});  // dropped

  TypeStatsMap stats;
  // Statistics exist for "T" alone. The builder plans its regions from them, so a record of
  // another type has nowhere to go.
  TypeStats& ts = stats["T"];
  for (const auto& r : records) {
    // The counts must describe exactly the rows that will be placed, so records of other types are
    // left out.
    if (r.type_key != name_key("T")) continue;
    ts.node_count += 1;
    if (const auto* t = r.title.as_string()) ts.title_bytes += t->size();
    for (const auto& [k, v] : r.properties) count_property(ts, k, v);
  }
  EXPECT_EQ(ts.properties.at(n).code, 1);  // widened to float64
  // The text in row 4 fits no numeric column. The flag records this while the column itself stays
  // float64.
  EXPECT_TRUE(ts.properties.at(n).mismatched);
  {
    auto w = PropertyLogWriter::create(dir.file("log.zst"));
    ASSERT_TRUE(w.ok());
    for (const auto& r : records) ASSERT_TRUE(w->append(r).ok());
    ASSERT_TRUE(w->finish().ok());
  }
  auto built = build_ntriples_columns(interner, dir.path(), dir.file("log.zst"), stats, {}, {});
  ASSERT_TRUE(built.ok()) << built.message();
  ASSERT_EQ(built->rows.size(), 40U);
  // Node first, row second: node 105 was the sixth record of its type.
  EXPECT_EQ(built->rows[5], (std::pair<std::uint32_t, std::uint32_t>{105, 5}));

  const std::string file = read_file_bytes(built->columns_path);
  auto envelope = graph_file::parse_column_metadata_json(read_file_bytes(built->meta_path));
  ASSERT_TRUE(envelope.ok()) << envelope.message();
  // The binary twin describes the same columns.
  auto twin = graph_file::load_column_metadata(dir.file("columns_meta.v2.bin.zst"));
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(*twin, *envelope);
  const std::vector<ColumnTypeMeta>* metas = &envelope->types;
  ASSERT_EQ(metas->size(), 1U);
  const ColumnTypeMeta& m = (*metas)[0];
  auto aligned = [](const RegionMeta& r) { return r.offset % 8 == 0; };
  EXPECT_TRUE(aligned(m.id_data) && aligned(m.title_data) && aligned(m.overflow_offsets));
  // Row 1 has no title: a null byte and the end offset of row 0.
  EXPECT_EQ(file.substr(m.title_data.offset, 4), "t0t2");
  EXPECT_EQ(load_le<std::uint64_t>(file.data() + m.title_offsets.offset + 8), 2U);
  EXPECT_EQ(static_cast<std::uint8_t>(file[m.title_nulls.offset + 1]), 0xFF);
  EXPECT_EQ(m.col_map.size(), 3U);  // n, f, s dense; rare in the bags
  EXPECT_TRUE(m.has_overflow);

  auto view = column_store_from_meta(m, built->file);
  ASSERT_TRUE(view.ok()) << view.message();
  EXPECT_EQ(storage::mapped_id_at(*view, 2), Value(UniqueId{3}));
  EXPECT_EQ(storage::mapped_title_at(*view, 0), Value("t0"));
  EXPECT_FALSE(storage::mapped_title_at(*view, 1).has_value());
  // Written as the integer 2 but read as 2.0, because one float in the column widened all its
  // numbers.
  EXPECT_EQ(storage::mapped_get(*view, 2, n), Value(2.0));
  EXPECT_EQ(storage::mapped_get(*view, 3, n), Value(0.5));
  // The text comes from the row's bag through the same call, so readers need not know where a
  // value is stored.
  EXPECT_EQ(storage::mapped_get(*view, 4, n), Value("four"));
  EXPECT_EQ(storage::mapped_get(*view, 6, f), Value(6.25));
  EXPECT_EQ(storage::mapped_get(*view, 6, s), Value("s6"));
  // An odd row never had this property, and it reads as absent, not as an empty text.
  EXPECT_FALSE(storage::mapped_get(*view, 7, s).has_value());
  EXPECT_EQ(storage::mapped_get(*view, 7, rare), Value(std::int64_t{77}));
  EXPECT_FALSE(storage::mapped_get(*view, 8, rare).has_value());

  // A file shorter than its metadata says is refused by the view.
  auto short_file = storage::MappedFile::from_bytes(file.substr(0, file.size() / 2));
  EXPECT_FALSE(column_store_from_meta(m, short_file).ok());
}

// Empty statistics mean there is no type to plan for, even though the log holds a record.
TEST(ColumnBuilder, AGraphWithoutTypesGetsAnEightByteFileAndNoMetadata) {
  ColumnScratchDir dir;
  {
    auto w = PropertyLogWriter::create(dir.file("log.zst"));
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->append({name_key("T"), 0, Value(UniqueId{1}), Value("x"), {}}).ok());
    ASSERT_TRUE(w->finish().ok());
  }
  auto built = build_ntriples_columns(StringInterner{}, dir.path(), dir.file("log.zst"), {}, {}, {});
  ASSERT_TRUE(built.ok()) << built.message();
  // The column file exists all the same, as eight zero bytes, while the metadata path is returned
  // without a file behind it.
  EXPECT_EQ(read_file_bytes(built->columns_path), std::string(8, '\0'));
  EXPECT_FALSE(std::filesystem::exists(built->meta_path));
  EXPECT_TRUE(built->rows.empty());
}

TEST(ColumnBuilder, FlushThresholdAndKeyDedupe) {
  ::setenv("TESSEL_FLUSH_MB", "+3", 1);
  // The setting counts in units of 1 << 20 bytes and may carry a plus sign: 3 gives 3145728.
  EXPECT_EQ(replay_flush_threshold(), 3U << 20);
  ::setenv("TESSEL_FLUSH_MB", "lots", 1);
  // Text that is no number falls back to 2048 units instead of failing. The variable is removed
  // afterwards so that it does not affect other tests in the process.
  EXPECT_EQ(replay_flush_threshold(), 2048ULL << 20);
  ::unsetenv("TESSEL_FLUSH_MB");
  // Each key keeps the place of its first appearance; the result is not sorted.
  EXPECT_EQ(dedupe_keys({5, 3, 5, 7, 3}), (std::vector<std::uint64_t>{5, 3, 7}));
}

}  // namespace
}  // namespace tessel::ntriples
