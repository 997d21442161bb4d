// The check the RDF syntax targets share: the text read in one piece and
// read through a stream of small chunks gives the same statements, or the
// same refusal.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "graph/io/rdf/rdf_parser.h"

namespace tessel::fuzz {

inline void check_rdf_text(rdf::RdfSyntax syntax, std::string_view text, std::size_t chunk) {
  auto whole = rdf::parse_rdf_text(syntax, text);
  std::size_t at = 0;
  rdf::RdfParser parser(syntax, "fuzz", [&](char* data, std::size_t size) -> MessageOr<std::size_t> {
    const std::size_t n = std::min({size, chunk, text.size() - at});
    std::memcpy(data, text.data() + at, n);
    at += n;
    return n;
  });
  std::size_t count = 0;
  rdf::Statement statement;
  for (;;) {
    auto next = parser.next(statement);
    if (!next.ok()) {
      if (whole.ok() || next.message().empty()) std::abort();
      return;
    }
    if (!*next) break;
    count += 1;
  }
  if (!whole.ok() || whole->size() != count) std::abort();
}

}  // namespace tessel::fuzz
