// The vault declaration ".tessel/vault.yaml": read against a closed schema
// into one record. Reading never touches a graph; the build lays the
// settings over its configuration (vault_options.h) and reads the declared
// schema from the record itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel::vault {

// A regular expression of the declaration, kept with its source text.
struct DeclaredPattern {
  struct Code;
  std::string source;
  std::shared_ptr<const Code> code;
};

struct SectionsRule {
  std::string label = "Section", edge = "HAS_SECTION", parent = "PARENT_SECTION", next = "NEXT_SECTION";
};
struct ChunksRule {
  std::string label = "Chunk", edge = "HAS_CHUNK", next = "NEXT_CHUNK";
  std::int64_t max_words = 650, max_chars = 6000;
};
struct CalloutsRule {
  std::string label = "Note", edge = "HAS_NOTE";
};
struct CodeFencesRule {
  std::string label = "Example", edge = "HAS_EXAMPLE";
  std::optional<std::vector<std::string>> langs;  // lower-cased
};
struct OrderedListsRule {
  std::string label = "ProcedureStep", container = "Procedure", edge = "HAS_STEP", next = "NEXT_STEP";
  std::optional<DeclaredPattern> under_heading;
  std::int64_t min_items = 2;
};
struct KeyFromHeadingRule {
  std::string label = "ApiSymbol", property = "qualified_name", under_label;
  DeclaredPattern when_matches;
};
struct TableRule {
  DeclaredPattern under_heading;
  std::optional<std::string> label;
  std::string edge;
  bool edges = false;
  std::optional<std::string> key_column;
};

// Which document structures of the notes become nodes of their own.
struct StructureProfile {
  std::vector<TableRule> tables;
  std::vector<std::string> inherit;
  std::optional<SectionsRule> sections;
  std::optional<ChunksRule> chunks;
  std::optional<CalloutsRule> callouts;
  std::optional<CodeFencesRule> code_fences;
  std::optional<OrderedListsRule> ordered_lists;
  std::optional<KeyFromHeadingRule> key_from_heading;
  std::optional<std::string> embed_text;
};

struct TagLabelRule {
  std::string prefix;  // the pattern without its "*": "intent/"
  std::string label;
  std::string edge;
};

struct HubSpec {
  std::string label;
  std::string edge;
  bool case_insensitive = false;
};

enum class DeclaredIndexKind : std::uint8_t { Equality, Range, Composite };
struct DeclaredIndex {
  DeclaredIndexKind kind = DeclaredIndexKind::Equality;
  std::vector<std::string> properties;
};

struct EmbedTarget {
  std::string node_type;
  std::string text_column;
};

enum class LabelFrom : std::uint8_t { TypeFirst, FolderFirst };
enum class FolderNoteDirection : std::uint8_t { ChildToParent, ParentToChild };

struct VaultDeclaration {
  std::optional<std::string> default_label;
  std::optional<LabelFrom> label_from;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> skip_dirs;
  std::optional<std::string> folder_notes_edge;
  std::optional<FolderNoteDirection> folder_notes_direction;
  std::map<std::string, HubSpec> hubs;
  std::map<std::string, TagLabelRule> tag_labels;
  std::map<std::string, std::string> heading_edges;
  std::optional<StructureProfile> structure;
  std::map<std::string, std::vector<std::pair<std::string, Value>>> edge_defaults;
  std::map<std::string, std::string> export_edge_tables;
  std::map<std::string, std::map<std::string, std::string>> types;
  std::map<std::string, std::vector<DeclaredIndex>> indexes;
  std::map<std::string, std::vector<std::string>> text_indexes;
  std::optional<OntologyStore> ontology;
  std::vector<EmbedTarget> embed;
};

// The declaration text as a record, or the first thing wrong with it.
MessageOr<VaultDeclaration> parse_vault_declaration(std::string_view text);

// The declaration under `root`: none when ".tessel/vault.yaml" is not a
// regular file (links followed), links out of the vault or is over 16 MiB
// (a warning then);
// "<path>: <message>" when it is wrong and "reading <path>: <reason>" when it
// cannot be read.
MessageOr<std::optional<VaultDeclaration>> read_vault_declaration(const std::string& root,
                                                                  std::vector<std::string>* warnings = nullptr);

// The `structure` value as a profile; null gives an empty profile.
MessageOr<StructureProfile> parse_structure_profile(const Value& value);

// The rule whose prefix is the longest caseless proper prefix of `text`
// (the later pattern among equals), with its pattern and the rest of the text.
struct TagLabelMatch {
  std::string pattern;
  TagLabelRule rule;
  std::string rest;
};
std::optional<TagLabelMatch> match_tag_label_rule(const std::map<std::string, TagLabelRule>& rules,
                                                  std::string_view text);

// Whether the declared pattern finds a match anywhere in `text` (a pattern
// that runs out of its match budget finds none).
bool declared_pattern_matches(const DeclaredPattern& pattern, std::string_view text);

// A non-empty text of ASCII capitals, digits and "_" that opens with a capital.
bool is_upper_snake(std::string_view text);

// "an integer", "a float", "a string", "a boolean", "nothing", "a list",
// "a mapping"; "that value" for any other kind.
std::string_view value_kind_phrase(const Value& value);

}  // namespace tessel::vault
