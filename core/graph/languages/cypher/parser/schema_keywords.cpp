/*
 * Recognises the schema words that the tokenizer delivers as plain identifiers, by comparing one
 * word at a time with fixed spellings through iequals_ascii.
 */
#include "graph/languages/cypher/parser/schema_keywords.h"

#include <array>
#include <utility>

#include "datatypes/text_util.h"

namespace tessel::cypher {
namespace {

bool is_keyword(std::string_view word, std::string_view keyword) { return iequals_ascii(word, keyword); }

// The numbers are what callers receive, so a new row needs one that is not taken and not
// kNoIndexKind.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kIndexKinds{{
    {"RANGE", 1},
    {"TEXT", 2},
    {"POINT", 3},
    {"FULLTEXT", 4},
    {"VECTOR", 5},
    {"LOOKUP", 6},
}};

}  // namespace

std::uint8_t index_kind_keyword(std::string_view word) {
  for (const auto& [name, kind] : kIndexKinds)
    if (is_keyword(word, name)) return kind;
  return kNoIndexKind;
}

// The views returned refer to string literals, not to word, so they outlive the argument.
std::optional<std::string_view> show_target_keyword(std::string_view word) {
  if (is_keyword(word, "ONTOLOGY")) return "ONTOLOGY";
  if (is_keyword(word, "FUNCTION") || is_keyword(word, "FUNCTIONS")) return "FUNCTIONS";
  if (is_keyword(word, "PROCEDURE") || is_keyword(word, "PROCEDURES")) return "PROCEDURES";
  return std::nullopt;
}

bool is_schema_listing_keyword(std::string_view word) {
  return is_keyword(word, "INDEX") || is_keyword(word, "INDEXES") || is_keyword(word, "CONSTRAINT") ||
         is_keyword(word, "CONSTRAINTS");
}

}  // namespace tessel::cypher
