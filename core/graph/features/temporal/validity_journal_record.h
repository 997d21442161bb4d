// The write-ahead log's record of a validity declaration change as the
// journal stores it, its stored enumerations with their spellings, and its
// writer. The graph metadata's validity keys use the same enumerations
// (io/file/metadata/metadata_records.h); the record's reader sits with the
// metadata readers (read_journaled_declaration, io/file/metadata/metadata_read.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::metadata {

enum class DeclarationKind : std::uint8_t { Node, Relationship };
enum class ValidityConvention : std::uint8_t { Closed, HalfOpen };
enum class EmptyWhen : std::uint8_t { ToBeforeFrom };

// The stored spellings, in variant order (the order readers list them in
// unknown-variant errors).
inline constexpr std::array<std::string_view, 2> kDeclarationKindNames = {"node", "relationship"};
inline constexpr std::array<std::string_view, 2> kConventionNames = {"closed", "half_open"};
inline constexpr std::array<std::string_view, 1> kEmptyWhenNames = {"to_before_from"};

std::string_view declaration_kind_name(DeclarationKind k);
std::string_view convention_name(ValidityConvention c);
std::string_view empty_when_name(EmptyWhen e);

struct JournaledConfig {
  std::string from;
  std::string to;
  ValidityConvention convention = ValidityConvention::Closed;
  std::optional<EmptyWhen> empty_when;
  std::optional<std::uint64_t> abutting_rows;
  friend bool operator==(const JournaledConfig&, const JournaledConfig&) = default;
};

struct JournaledDeclaration {
  DeclarationKind kind = DeclarationKind::Node;
  std::string name;
  std::optional<std::string> source_type;
  std::optional<JournaledConfig> config;  // none: the declaration was removed
  friend bool operator==(const JournaledDeclaration&, const JournaledDeclaration&) = default;
};

// The journal record of a validity declaration change, printed compactly with
// members in declaration order (config null for a removal).
std::string write_journaled_declaration(const JournaledDeclaration& record);

}  // namespace tessel::metadata
