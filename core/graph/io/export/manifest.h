// The export manifest: what a lossless export of a graph holds and how its
// values are read back. For every node type the node count, the kinds of the
// ids, titles and properties, the labels and the parent type; for every
// relationship type the counts, targets and property kinds per source node
// type; and the graph's validity declarations.
//
// Written as pretty JSON ("manifest.json" of a CSV tree, a literal of an RDF
// export) under the format tag "tessel-export/1"; a reader refuses any other
// tag. Maps are written in ascending byte order of their keys, so the same
// graph always gives the same text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::exports {

inline constexpr std::string_view kExportFormatTag = "tessel-export/1";

// The kind of the values stored under one name. "Null": nothing but nulls
// were seen; "Mixed": more than one kind.
enum class PropertyKind : std::uint8_t {
  UniqueId,
  Int64,
  Float64,
  String,
  Boolean,
  DateTime,
  Timestamp,
  Point,
  Duration,
  List,
  Map,
  Null,
  Mixed
};

std::string_view property_kind_name(PropertyKind kind);
std::optional<PropertyKind> property_kind_from_name(std::string_view name);

using KindMap = std::map<std::string, PropertyKind>;

struct NodeTypeManifest {
  std::uint64_t count = 0;
  PropertyKind id_kind = PropertyKind::Null;
  PropertyKind title_kind = PropertyKind::Null;
  std::vector<std::string> labels;          // carried by every exported node of the type
  std::vector<std::string> partial_labels;  // carried by some of them
  std::optional<std::string> parent;
  KindMap properties;
  friend bool operator==(const NodeTypeManifest&, const NodeTypeManifest&) = default;
};

struct RelSourceManifest {
  std::uint64_t count = 0;
  std::vector<std::string> targets;
  KindMap properties;
  friend bool operator==(const RelSourceManifest&, const RelSourceManifest&) = default;
};

struct RelTypeManifest {
  std::uint64_t count = 0;
  std::map<std::string, RelSourceManifest> sources;
  friend bool operator==(const RelTypeManifest&, const RelTypeManifest&) = default;
};

// One validity declaration. `target` and `convention` are judged when the
// manifest is applied, not when it is read.
struct DeclarationEntry {
  std::string target;  // "node" or "relationship"
  std::string name;
  std::optional<std::string> source_type;
  std::string from;
  std::string to;
  std::string convention;                 // "closed" or "half_open"
  std::optional<std::string> empty_when;  // "to_before_from" when set
  friend bool operator==(const DeclarationEntry&, const DeclarationEntry&) = default;
};

struct ExportManifest {
  std::string format{kExportFormatTag};
  std::map<std::string, NodeTypeManifest> node_types;
  std::map<std::string, RelTypeManifest> relationship_types;
  std::vector<DeclarationEntry> temporal;
  friend bool operator==(const ExportManifest&, const ExportManifest&) = default;
};

// Pretty JSON, two spaces per level, no line feed after the last brace.
std::string export_manifest_to_json(const ExportManifest& manifest);
// "Invalid export manifest: ..." for a text that does not read, or
// "Unsupported export manifest format '...' (this build reads '...')".
MessageOr<ExportManifest> read_export_manifest(std::string_view text);

}  // namespace tessel::exports
