/*
 * Turns property values into literals and statements into text for an export file. Each term is
 * first rendered in its N-Triples form, and TriG output uses those same full forms without
 * prefixes. An N-Quads statement is complete in itself. A TriG statement is left without its
 * terminator, because the next write compares its terms with the remembered ones and picks the
 * punctuation that joins them. finish() therefore has to be the last call, to supply the
 * terminator that is still pending.
 */
#include "graph/io/rdf/rdf_writer.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/value_text.h"
#include "graph/io/export/typed_json.h"

namespace tessel::rdf {

namespace {

std::string xsd(const char* local) { return std::string(kXsdNs) + local; }

// An XSD duration has one sign for the whole, so parts of mixed sign give an empty string and the
// caller uses another form. Months split into years and months, while days and seconds stay as
// they are: 14 months, 3 days and 90 seconds give "P1Y2M3DT90S".
std::string iso_duration(const Duration& d) {
  const bool non_negative = d.months >= 0 && d.days >= 0 && d.seconds >= 0;
  const bool non_positive = d.months <= 0 && d.days <= 0 && d.seconds <= 0;
  if (!non_negative && !non_positive) return {};
  std::string out = non_negative ? "P" : "-P";
  const std::uint64_t months = static_cast<std::uint64_t>(std::llabs(d.months));
  const std::uint64_t days = static_cast<std::uint64_t>(std::llabs(d.days));
  // Subtracting in unsigned arithmetic also gives the right magnitude for the most negative value,
  // whose signed negation would overflow.
  const std::uint64_t seconds =
      d.seconds < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(d.seconds) : d.seconds;
  if (months >= 12) out += fmt::format("{}Y", months / 12);
  if (months % 12 != 0) out += fmt::format("{}M", months % 12);
  if (days != 0) out += fmt::format("{}D", days);
  // A bare "P" is not a valid duration, so a zero one is written "PT0S".
  if (seconds != 0 || out.size() == (non_negative ? 1u : 2u)) out += fmt::format("T{}S", seconds);
  return out;
}

// Works on bytes. Those of a multi-byte UTF-8 character pass through unchanged, apart from the two
// noncharacters handled below.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // U+FFFE and U+FFFF are the byte sequences EF BF BE and EF BF BF. The escape replaces all
      // three bytes, so the index skips the two that follow.
      out += static_cast<unsigned char>(text[i + 2]) == 0xBE ? "\\uFFFE" : "\\uFFFF";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::optional<Term> write_rdf_literal(const Value& value) {
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::Null:
    case ValueTag::NodeRef: return std::nullopt;
    case ValueTag::UniqueId: return Term::literal(std::to_string(std::get<UniqueId>(data).value), xsd("integer"));
    case ValueTag::Int64: return Term::literal(std::to_string(std::get<std::int64_t>(data)), xsd("integer"));
    case ValueTag::Float64: {
      const double v = std::get<double>(data);
      std::string text;
      // XSD spells these values NaN, INF and -INF, so they are set here and only finite numbers
      // reach the shortest-form formatter.
      if (std::isnan(v)) {
        text = "NaN";
      } else if (std::isinf(v)) {
        text = v > 0 ? "INF" : "-INF";
      } else {
        append_float_shortest(text, v);
      }
      return Term::literal(std::move(text), xsd("double"));
    }
    case ValueTag::String: return Term::literal(std::get<std::string>(data), std::string(kXsdString));
    case ValueTag::Boolean: return Term::literal(std::get<bool>(data) ? "true" : "false", xsd("boolean"));
    case ValueTag::Date: return Term::literal(format_date_text(std::get<Date>(data)), xsd("date"));
    case ValueTag::Timestamp: {
      std::string text;
      append_timestamp_pattern(text, std::get<Timestamp>(data), kFractionTimestampPattern);
      return Term::literal(std::move(text), xsd("dateTime"));
    }
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      std::string iso = iso_duration(d);
      if (!iso.empty()) return Term::literal(std::move(iso), xsd("duration"));
      // Mixed signs keep all three parts under the system's own datatype: 1 month, -2 days and 0
      // seconds become "1,-2,0".
      return Term::literal(fmt::format("{},{},{}", d.months, d.days, d.seconds), std::string(kKgNs) + "duration");
    }
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      std::string text = "POINT(";
      // Longitude comes first, since WKT gives x before y.
      append_float_shortest(text, p.lon);
      text += " ";
      append_float_shortest(text, p.lat);
      text += ")";
      return Term::literal(std::move(text), "http://www.opengis.net/ont/geosparql#wktLiteral");
    }
    case ValueTag::List:
    case ValueTag::Map: return Term::literal(exports::value_to_typed_json_text(value), std::string(kKgNs) + "json");
    // Values of the remaining tags keep only their text form and are typed as plain strings.
    default: return Term::literal(value_to_text(value), std::string(kXsdString));
  }
}

// Appends to out without clearing it, and calls itself for the parts of a triple term. IRIs and
// blank node labels go out as they stand, so they must already be valid in N-Triples; only literal
// text is escaped.
void append_nt_term(std::string& out, const Term& term) {
  switch (term.kind) {
    case TermKind::Iri:
      out.push_back('<');
      out += term.value;
      out.push_back('>');
      return;
    case TermKind::Blank:
      out += "_:";
      out += term.value;
      return;
    case TermKind::Literal:
      out.push_back('"');
      append_escaped(out, term.value);
      out.push_back('"');
      // The tag already implies the datatype, and the syntax allows only one of the two, so a
      // tagged literal drops its datatype. A string or an empty datatype is left out as well, as a
      // plain quoted literal means xsd:string.
      if (!term.language.empty()) {
        out += "@" + term.language;
        if (!term.direction.empty()) out += "--" + term.direction;
      } else if (term.datatype != kXsdString && !term.datatype.empty()) {
        out += "^^<" + term.datatype + ">";
      }
      return;
    case TermKind::Triple:
      out += "<<( ";
      append_nt_term(out, term.triple->subject);
      out.push_back(' ');
      append_nt_term(out, term.triple->predicate);
      out.push_back(' ');
      append_nt_term(out, term.triple->object);
      out += " )>>";
      return;
  }
}

MessageOr<void> RdfStatementWriter::put(std::string_view text) {
  auto r = file_.append(text);
  if (!r.ok()) return fail_text(fmt::format("Failed to write RDF: {}", r.message()));
  return {};
}

MessageOr<void> RdfStatementWriter::write(const Term& subject, const Term& predicate, const Term& object,
                                          const std::optional<Term>& graph) {
  statements_ += 1;
  line_.clear();
  std::string s, p, o;
  append_nt_term(s, subject);
  append_nt_term(p, predicate);
  append_nt_term(o, object);
  // Returns before the grouping state is touched, so open_ stays false in this mode.
  if (output_ == RdfOutput::NQuads) {
    line_ = s + " " + p + " " + o;
    if (graph) {
      line_.push_back(' ');
      append_nt_term(line_, *graph);
    }
    line_ += " .\n";
    return put(line_);
  }
  std::optional<std::string> g;
  if (graph) {
    g.emplace();
    append_nt_term(*g, *graph);
  }
  const std::string indent = g ? "\t" : "";
  // An absent graph equals an absent last graph, so open_ is needed to tell the first statement
  // from one that continues the default graph.
  if (open_ && g == last_graph_) {
    // Writing (a p x), (a p y), (a q z) and (b p x) in the default graph gives "a p x , y", then "
    // ;" with "q z" on a new line, then " ." with "b p x" on another.
    if (s == last_subject_ && p == last_predicate_) {
      line_ = " , " + o;
    } else if (s == last_subject_) {
      line_ = " ;\n" + indent + "\t" + p + " " + o;
    } else {
      line_ = " .\n" + indent + s + " " + p + " " + o;
    }
  } else {
    // The order matters: the pending statement ends first, then its graph block closes, and only
    // then does the new block open.
    if (open_) line_ += " .\n";
    if (last_graph_) line_ += "}\n";
    if (g) line_ += *g + " {\n";
    line_ += indent + s + " " + p + " " + o;
  }
  open_ = true;
  // The moves come last because the text above still reads g, s and p.
  last_graph_ = std::move(g);
  last_subject_ = std::move(s);
  last_predicate_ = std::move(p);
  return put(line_);
}

MessageOr<void> RdfStatementWriter::finish() {
  // With no statement written, both conditions are false and the tail is empty.
  if (output_ == RdfOutput::TriG) {
    std::string tail;
    if (open_) tail += " .\n";
    if (last_graph_) tail += "}\n";
    // A failed tail returns before the file is finished, so an incomplete document is not renamed
    // into place.
    if (auto r = put(tail); !r.ok()) return r;
  }
  auto r = file_.finish();
  if (!r.ok()) return fail_text(fmt::format("Failed to write RDF: {}", r.message()));
  return {};
}

}  // namespace tessel::rdf
