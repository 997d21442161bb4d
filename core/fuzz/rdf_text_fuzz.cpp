// libFuzzer target: any bytes as a Turtle (first byte even) or TriG (odd)
// document, read whole and read again through the streaming parser in
// chunks of 1 to 64 bytes (chosen by the first byte). Both reads must give
// the same statements and end alike: at the end of the input, or with the
// same "<source>:<line>:<column>: <what>" error. Nesting is bounded, so no
// input exhausts the stack.
//
//   build/fuzz/core/fuzz/rdf_text_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/rdf_text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "graph/io/rdf/rdf_parser.h"

namespace {

using namespace tessel;
using namespace tessel::rdf;

void append_rdf_term(std::string& out, const Term& t) {
  out += static_cast<char>('0' + static_cast<int>(t.kind));
  if (t.kind == TermKind::Triple) {
    out += '(';
    append_rdf_term(out, t.triple->subject);
    append_rdf_term(out, t.triple->predicate);
    append_rdf_term(out, t.triple->object);
    out += ')';
    return;
  }
  for (const std::string* part : {&t.value, &t.datatype, &t.language, &t.direction}) {
    out += std::to_string(part->size());
    out += ':';
    out += *part;
  }
}

std::string rdf_statement_key(const Statement& s) {
  std::string key;
  append_rdf_term(key, s.subject);
  append_rdf_term(key, s.predicate);
  append_rdf_term(key, s.object);
  if (s.graph) append_rdf_term(key, *s.graph);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const RdfSyntax syntax = data[0] % 2 == 0 ? RdfSyntax::Turtle : RdfSyntax::TriG;
  const std::size_t chunk = 1 + (data[0] >> 1) % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = parse_rdf_text(syntax, text, std::string("http://example.org/base/"));
  std::vector<std::string> expected;
  if (whole.ok()) {
    for (const auto& s : whole.value()) expected.push_back(rdf_statement_key(s));
  }

  std::size_t at = 0;
  RdfParser parser(
      syntax, "<text>",
      [&](char* out, std::size_t room) -> MessageOr<std::size_t> {
        const std::size_t n = std::min({room, chunk, text.size() - at});
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      std::string("http://example.org/base/"));
  std::size_t seen = 0;
  Statement s;
  while (true) {
    auto more = parser.next(s);
    if (!more.ok()) {
      // The whole read met the same error after the same statements.
      if (whole.ok() || whole.message() != more.message() || seen > expected.size()) std::abort();
      return 0;
    }
    if (!more.value()) break;
    if (!whole.ok()) continue;
    if (seen >= expected.size() || rdf_statement_key(s) != expected[seen]) std::abort();
    ++seen;
  }
  if (!whole.ok() || seen != expected.size()) std::abort();
  return 0;
}
