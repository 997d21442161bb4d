/*
 * Checks literal folding and IRI naming through tables of input and expected result. Each row runs
 * on its own, and a failure prints its input, so a new case usually needs just one more row. Many
 * literal rows expect the input back as text, which pins down what the rules refuse as well as
 * what they accept. The IRI test first builds one prefix table, and its later checks depend on the
 * order of those registrations.
 */
#include "graph/io/rdf/literal_fold.h"

#include <cmath>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/io/rdf/iri_names.h"
#include "graph/io/rdf/rdf_terms.h"

namespace tessel::rdf {
namespace {

std::string xsd(const char* local) { return std::string(kXsdNs) + local; }
Value text(const char* s) { return Value(std::string(s)); }
// The date must exist, because the result of make_date is dereferenced without a check.
Value date(int y, unsigned m, unsigned d) { return Value(*make_date(y, m, d)); }

TEST(LiteralFold, ByDatatype) {
  const std::string wkt = "http://www.opengis.net/ont/geosparql#wktLiteral";
  const std::string kg = std::string(kKgNs);
  struct Case {
    const char* lexical;
    std::string datatype;
    Value want;
  };
  // Rows for one datatype sit together and probe its edges. The largest 64-bit integer is kept
  // while the next one up turns into text, and "1e3" as a decimal fails the integer rule at the
  // "e" and becomes 1000.0. In the date-time rows, ".5" seconds must arrive as 500000000
  // nanoseconds, and a bare date must stay a Date instead of gaining a midnight time.
  const Case cases[] = {
      {"+42", xsd("integer"), Value(42)},
      {"++42", xsd("integer"), Value(42)},
      {"+-5", xsd("integer"), Value(-5)},
      {" 42", xsd("integer"), text(" 42")},
      {"42.0", xsd("integer"), text("42.0")},
      {"", xsd("integer"), text("")},
      {"9223372036854775807", xsd("long"), Value(std::int64_t{9223372036854775807})},
      {"9223372036854775808", xsd("unsignedLong"), text("9223372036854775808")},
      {"300", xsd("byte"), Value(300)},
      {"2.50", xsd("decimal"), Value(2.5)},
      {"7", xsd("decimal"), Value(7)},
      {"1e3", xsd("decimal"), Value(1000.0)},
      {"INF", xsd("double"), Value(INFINITY)},
      {"-INF", xsd("double"), Value(-INFINITY)},
      {"1,5", xsd("double"), text("1,5")},
      {"1", xsd("boolean"), Value(true)},
      {"TRUE", xsd("boolean"), text("TRUE")},
      {"2024-02-29Z", xsd("date"), date(2024, 2, 29)},
      {"2024-02-29+02:00", xsd("date"), date(2024, 2, 29)},
      {"2024-02-29-05:00", xsd("date"), date(2024, 2, 29)},
      {"2024-02-30", xsd("date"), text("2024-02-30")},
      {"2024-02-29T10:00:00", xsd("date"), date(2024, 2, 29)},
      {"0000-01-01", xsd("date"), text("0000-01-01")},
      {"2024-01-01T10:00:00+02:00", xsd("dateTime"), Value(Timestamp{*make_date(2024, 1, 1), 8 * 3600, 0})},
      {"2024-01-01T10:00:00", xsd("dateTime"), Value(Timestamp{*make_date(2024, 1, 1), 10 * 3600, 0})},
      {"2024-01-01T10:00:00.5Z", xsd("dateTime"), Value(Timestamp{*make_date(2024, 1, 1), 10 * 3600, 500000000})},
      {"2024-01-01", xsd("dateTime"), date(2024, 1, 1)},
      {"P1Y2M3DT4H5M6S", xsd("duration"), Value(Duration{14, 3, 14706})},
      {"-P1D", xsd("dayTimeDuration"), Value(Duration{0, -1, 0})},
      {"PT5M", xsd("duration"), Value(Duration{0, 0, 300})},
      {"PT1.5S", xsd("duration"), text("PT1.5S")},
      {"P1W", xsd("duration"), text("P1W")},
      {"P1D1D", xsd("duration"), text("P1D1D")},
      {"P", xsd("duration"), text("P")},
      {"P1DT", xsd("duration"), text("P1DT")},
      {"point(13.4 52.5)", wkt, Value(Point{52.5, 13.4})},
      {"<http://crs> POINT(13.4 52.5)", wkt, Value(Point{52.5, 13.4})},
      {"POLYGON((0 0,1 0,1 1,0 0))", wkt, text("POLYGON((0 0,1 0,1 1,0 0))")},
      {"POINT(1,2)", wkt, text("POINT(1,2)")},
      {"1, 2, 3", kg + "duration", Value(Duration{1, 2, 3})},
      {"1,2", kg + "duration", text("1,2")},
      {"1,2,3,", kg + "duration", text("1,2,3,")},
      {R"({"$date":"2020-01-02"})", kg + "json", date(2020, 1, 2)},
      {"[1, 2]", kg + "json", Value(ValueList{Value(1), Value(2)})},
      {"[1] x", kg + "json", text("[1] x")},
      {"12", "http://example.org/other", text("12")},
      {"12", xsd("string"), text("12")},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_literal(c.lexical, c.datatype), c.want) << c.lexical << " " << c.datatype;
  // NaN does not equal itself, so it cannot be a row in the table and is tested with isnan.
  EXPECT_TRUE(std::isnan(*fold_literal("NaN", xsd("double")).as_float()));
}

TEST(IriNames, CompactsDecodesAndEncodes) {
  PrefixTable table = well_known_prefixes();
  // This namespace already belongs to rdfs, so the call must add nothing. The two "ex" calls
  // differ in namespace and both count, which makes 10 + 2 = 12 entries.
  register_document_prefix(table, "myrdfs", "http://www.w3.org/2000/01/rdf-schema#");
  register_document_prefix(table, "ex", "http://e/");
  register_document_prefix(table, "ex", "http://f/");
  EXPECT_EQ(table.size(), 12u);
  // Covers a known namespace, a namespace with nothing after it, an IRI with neither "#" nor "/",
  // and escapes. "a%ZZ" has bad hex digits and "a%FF" decodes to a byte that is not UTF-8, so both
  // keep their raw local name. "Big%20Cat" is decoded after "type/" but left alone after
  // "things/".
  const std::pair<const char*, const char*> cases[] = {
      {"http://www.w3.org/2000/01/rdf-schema#label", "rdfs__label"},
      {"http://schema.org/Person", "schema__Person"},
      {"http://purl.org/dc/terms/title", "dct__title"},
      {"http://e/x", "ex__x"},
      {"http://schema.org/", "http://schema.org/"},
      {"urn:isbn:123", "urn:isbn:123"},
      {"http://other.org/a/b#c", "c"},
      {"http://other.org/type/Big%20Cat", "Big Cat"},
      {"http://other.org/prototype/a%ZZ", "a%ZZ"},
      {"http://other.org/rel/a%FF", "a%FF"},
      {"http://other.org/things/Big%20Cat", "Big%20Cat"},
  };
  for (const auto& [iri, want] : cases) EXPECT_EQ(compact_iri(iri, table, false), want) << iri;
  // Keeping full IRIs overrides even a namespace that is in the table.
  EXPECT_EQ(compact_iri("http://schema.org/Person", table, true), "http://schema.org/Person");
  // The two bytes c3 bc form one character but are escaped one by one, and the slash is escaped
  // too, so an encoded name stays a single path segment.
  EXPECT_EQ(percent_encode_iri("a b/\xc3\xbc-._~9"), "a%20b%2F%C3%BC-._~9");
  // The escape is cut off before its two digits, which must give none and not read past the end.
  EXPECT_EQ(percent_decode("a%"), std::nullopt);
}

}  // namespace
}  // namespace tessel::rdf
