// Code entities of graphs built from source code (functions, classes, ...):
// found by name, resolved from a name or a qualified name (the node id),
// with their neighbourhood grouped by relationship type, and the entities a
// file defines. Everything scans the searched node types linearly and only
// reads the graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/node_reads.h"

namespace tessel::fluent {

// The node types searched when the caller names none, in search order.
inline constexpr std::string_view kCodeEntityTypes[] = {"Function", "Struct",   "Class",     "Mixin",  "Enum",
                                                        "Trait",    "Protocol", "Interface", "Module", "Constant"};

enum class NameMatch : std::uint8_t { Exact, Contains, StartsWith };

// Nodes whose "name" property, or else whose title, matches: exact is
// case-sensitive Value equality; contains and starts_with compare the
// Unicode lower-cased texts. Type order, then type index order; each node
// at most once.
std::vector<NodeIndex> find_code_entities(const DirGraph& g, std::string_view name,
                                          const std::optional<std::string>& node_type, NameMatch match);

// The nodes one looked-up name matched, as find and context list them: the
// indices in discovery order, each once (its first occurrence stays), an
// index that names no live node dropped.
std::vector<FluentNode> materialize_name_matches(const DirGraph& g, std::span<const NodeIndex> indices);

// One node (`found`), or the candidates (empty: nothing matched). Tried in
// order: the first node whose id is the name; for a name holding "::", the
// nodes whose text id ends with "::" + name; the nodes whose "name" or title
// is the name.
struct EntityResolution {
  std::optional<NodeIndex> found;
  std::vector<NodeIndex> candidates;
};
EntityResolution resolve_code_entity(const DirGraph& g, std::string_view name,
                                     const std::optional<std::string>& node_type);

// Related nodes under one relationship type, each once, in order of first
// addition.
struct RelatedGroup {
  std::string connection_type;
  std::vector<NodeIndex> nodes;
};

struct EntityContext {
  enum class Kind : std::uint8_t { Found, Ambiguous, NotFound };
  Kind kind = Kind::NotFound;
  NodeIndex node = 0;
  std::optional<std::string> defined_in;  // the node's "file_path" text
  std::vector<RelatedGroup> outgoing;
  std::vector<RelatedGroup> incoming;
  std::vector<NodeIndex> candidates;  // Ambiguous only
};

// The resolved node with its direct neighbours; with hops >= 2 the
// neighbours are those within that many steps (either direction) that a
// relationship of the node or of another such neighbour reaches.
Result<EntityContext> code_entity_context(const DirGraph& g, std::string_view name,
                                          const std::optional<std::string>& node_type, std::uint64_t hops);

// The entities a File node (found by its id) defines, by line number; line
// numbers that are not integers count as 0. None when no File has that id.
struct TocEntry {
  NodeIndex node = 0;
  std::int64_t line_number = 0;
  std::int64_t end_line = 0;
};
std::optional<std::vector<TocEntry>> file_table_of_contents(const DirGraph& g, std::string_view file_path);

// The text lower-cased by the Unicode rules (root locale).
std::string unicode_lower(std::string_view text);

// A source path taken from a node property, made safe to open: relative,
// without "..", and once every symlink is resolved, inside one of the roots
// (each an existing directory, canonicalised). The path it resolves to, or
// an argument error.
Result<std::filesystem::path> source_path_within_roots(std::string_view stored_path,
                                                       const std::vector<std::filesystem::path>& roots);

}  // namespace tessel::fluent
