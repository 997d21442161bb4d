/*
 * Runs the RDF parser over small inline documents. Most cases go through parse_rdf_text and index
 * the returned statements, so they depend on the order of emission as well as the content. Failing
 * inputs are judged by their message text, and one case drives RdfParser through its read callback
 * to see the prefix table it builds. Resolution of relative references is checked apart from any
 * document.
 */
#include "graph/io/rdf/rdf_parser.h"

#include <gtest/gtest.h>

namespace tessel::rdf {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. A failed parse
// gives an empty vector, which the caller's ASSERT on the size stops before anything is indexed.
std::vector<Statement> parse_ok(RdfSyntax syntax, std::string_view text) {
  auto parsed = parse_rdf_text(syntax, text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.message());
  return parsed.ok() ? std::move(parsed).value() : std::vector<Statement>{};
}

TEST(RdfParser, TripleTermsReifiersAnnotationsAndDirections) {
  auto nt = parse_ok(
      RdfSyntax::NTriples,
      "_:r <http://www.w3.org/1999/02/22-rdf-syntax-ns#reifies> <<( <http://a> <http://p> \"x\"@en--rtl )>> .\n");
  ASSERT_EQ(nt.size(), 1u);
  ASSERT_EQ(nt[0].object.kind, TermKind::Triple);
  EXPECT_EQ(nt[0].object.triple->object.language, "en");
  EXPECT_EQ(nt[0].object.triple->object.direction, "rtl");
  EXPECT_EQ(nt[0].object.triple->object.datatype, kRdfDirLangString);

  auto ttl = parse_ok(RdfSyntax::Turtle,
                      "PREFIX : <http://e/>\n"
                      ":a :knows :b ~:r {| :since 2001 |} .\n"
                      "<< :a :likes :c >> :weight 0.5 .\n");
  // a knows b; r reifies it; r since 2001; a fresh reifier of (a likes c); its weight.
  ASSERT_EQ(ttl.size(), 5u);
  EXPECT_EQ(ttl[0].predicate.value, "http://e/knows");
  EXPECT_EQ(ttl[1].subject.value, "http://e/r");
  EXPECT_EQ(ttl[1].predicate.value, kRdfReifies);
  EXPECT_EQ(ttl[2].object.value, "2001");
  EXPECT_EQ(ttl[3].predicate.value, kRdfReifies);
  EXPECT_EQ(ttl[3].object.triple->predicate.value, "http://e/likes");
  EXPECT_EQ(ttl[4].subject.value, ttl[3].subject.value);
  EXPECT_TRUE(ttl[4].subject.value.starts_with("-"));
}

TEST(RdfParser, ErrorsNameSourceLineAndColumn) {
  struct Case {
    RdfSyntax syntax;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {RdfSyntax::Turtle, "@prefix : <http://e/> .\n:a :b :c ;; :d :e .\n:a :b \"x", "<text>:3:9: unterminated string"},
      {RdfSyntax::NTriples, "<http://a> <http://b> <rel> .\n", "<text>:1:28: relative IRI not allowed"},
      {RdfSyntax::Turtle, "<http://a> <http://b> u:x .", "<text>:1:26: undefined prefix 'u:'"},
      {RdfSyntax::NQuads, "<http://a> <http://b> <http://c> <http://g> <http://h> .", "<text>:1:45: expected '.'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rdf_text(c.syntax, c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_TRUE(parsed.message().starts_with(c.message)) << parsed.message();
  }
}

TEST(RdfParser, DeepNestingIsAParseErrorNotACrash) {
  // The brackets are never closed, so the depth limit has to fire before the parser meets the end
  // of the text.
  for (const char* open : {"[ <http://p> ", "( ", "<< <http://s> <http://p> "}) {
    std::string text = "<http://s> <http://p> ";
    for (int i = 0; i < 5000; ++i) text += open;
    auto parsed = parse_rdf_text(RdfSyntax::Turtle, text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.message().find("nesting deeper than 1000 levels"), std::string::npos) << parsed.message();
  }
  std::string nt = "<http://s> <http://p> ";
  for (int i = 0; i < 5000; ++i) nt += "<<( <http://s> <http://p> ";
  auto parsed = parse_rdf_text(RdfSyntax::NTriples, nt);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.message().find("nesting deeper"), std::string::npos);
}

TEST(RdfParser, ExposesPrefixesAsDeclared) {
  const std::string text = "@prefix a: <http://a/> .\nPREFIX b: <http://b/>\n@prefix a: <http://c/> .\na:x b:y a:z .";
  std::size_t offset = 0;
  RdfParser parser(RdfSyntax::Turtle, "t", [&](char* data, std::size_t size) -> MessageOr<std::size_t> {
    const std::size_t n = std::min<std::size_t>(size, 7);  // small reads cross every token
    // Once offset reaches the end of the text, take is 0 and the callback reports that nothing is
    // left.
    const std::size_t take = std::min(n, text.size() - offset);
    text.copy(data, take, offset);
    offset += take;
    return take;
  });
  Statement st;
  auto got = parser.next(st);
  // All three declarations stand before the first statement, so a single next() has already read
  // them.
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(st.subject.value, "http://c/x");
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "http://c/"}, {"b", "http://b/"}};
  EXPECT_EQ(parser.prefixes(), want);
}

TEST(RdfParser, ResolvesRelativeReferences) {
  // The directory of the base path is /b/c/. Two ".." steps reach the root and a third has no
  // effect, hence /g for "../../../g". In "g;x=1/../y" the ".." removes the whole segment "g;x=1".
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"..", "http://a/b/"},
      {"g:h", "g:h"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolve_iri(base, ref), want) << ref;
}

}  // namespace
}  // namespace tessel::rdf
