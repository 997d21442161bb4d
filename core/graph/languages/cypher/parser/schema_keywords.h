// The words that make a statement a schema command: the index-type word of
// CREATE ... INDEX, the catalogue named after SHOW, and INDEX, INDEXES,
// CONSTRAINT and CONSTRAINTS. Each recogniser takes one identifier's text and
// compares it ignoring ASCII case (A to Z only, nothing else folded); any
// other word, or the same letters at another length, is no match.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::cypher {

// Answered for a word that names no index type.
inline constexpr std::uint8_t kNoIndexKind = 255;

// The kind the parser stores for an index type word: RANGE 1, TEXT 2,
// POINT 3, FULLTEXT 4, VECTOR 5, LOOKUP 6; kNoIndexKind otherwise.
std::uint8_t index_kind_keyword(std::string_view word);

// The catalogue a SHOW names, upper case: ONTOLOGY, FUNCTIONS (for FUNCTION
// too) or PROCEDURES (for PROCEDURE too); none for any other word.
std::optional<std::string_view> show_target_keyword(std::string_view word);

// INDEX, INDEXES, CONSTRAINT or CONSTRAINTS (not INDICES).
bool is_schema_listing_keyword(std::string_view word);

}  // namespace tessel::cypher
