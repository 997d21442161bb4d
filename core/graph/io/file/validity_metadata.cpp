/*
 * Converts the validity registry to and from its two forms in the file metadata, per-label config
 * maps and a flat list of declarations, and applies journaled declarations to a live registry.
 * Writing fills both forms from the same registry; reading takes the declarations when there are
 * some and turns to the maps only when there are none. The small stored and live overloads
 * translate each field between the two namespaces, so both directions must be changed together.
 */
#include "graph/io/file/validity_metadata.h"

#include <algorithm>
#include <utility>

#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/metadata/metadata_read.h"

namespace tessel::temporal {
namespace {

metadata::ValidityConvention stored(Convention c) {
  // Whatever is not HalfOpen becomes Closed, here and in the reverse direction, so a third
  // convention would be lost without an error.
  return c == Convention::HalfOpen ? metadata::ValidityConvention::HalfOpen : metadata::ValidityConvention::Closed;
}
Convention live(metadata::ValidityConvention c) {
  return c == metadata::ValidityConvention::HalfOpen ? Convention::HalfOpen : Convention::Closed;
}
std::optional<metadata::EmptyWhen> stored(std::optional<EmptyWhen> e) {
  // Only the presence of a value is carried over; a set one becomes ToBeforeFrom.
  return e ? std::optional(metadata::EmptyWhen::ToBeforeFrom) : std::nullopt;
}
std::optional<EmptyWhen> live(std::optional<metadata::EmptyWhen> e) {
  return e ? std::optional(EmptyWhen::ToBeforeFrom) : std::nullopt;
}

metadata::TemporalConfig stored(const TemporalConfig& c) {
  return {c.valid_from, c.valid_to, stored(c.convention), c.source_type, stored(c.empty_when)};
}
TemporalConfig live(const metadata::TemporalConfig& c) {
  return {c.valid_from, c.valid_to, live(c.convention), c.source_type, live(c.empty_when)};
}

}  // namespace

void write_validity_metadata(const ValidityRegistry& r, metadata::FileMetadata& m) {
  m.temporal_node_configs.clear();
  m.temporal_edge_configs.clear();
  m.temporal_declarations.clear();
  for (const auto& [label, c] : r.node_configs) m.temporal_node_configs.emplace(label, stored(c));
  for (const auto& [type, list] : r.edge_configs)
    for (const TemporalConfig& c : list) m.temporal_edge_configs[type].push_back(stored(c));
  // The declarations also carry abutting_rows, which the config maps written above have no place
  // for.
  for (const DeclarationRow& row : list_validity_declarations(r)) {
    metadata::PersistedDeclaration d;
    d.kind = row.target.relationship ? metadata::DeclarationKind::Relationship : metadata::DeclarationKind::Node;
    d.name = row.target.name;
    d.source_type = row.target.source_type;
    d.from = row.config.valid_from;
    d.to = row.config.valid_to;
    d.convention = stored(row.config.convention);
    d.empty_when = stored(row.config.empty_when);
    d.abutting_rows = row.abutting_rows;
    m.temporal_declarations.push_back(std::move(d));
  }
}

ValidityRegistry read_validity_metadata(const metadata::FileMetadata& m) {
  ValidityRegistry r;
  if (!m.temporal_declarations.empty()) {
    for (const metadata::PersistedDeclaration& d : m.temporal_declarations) {
      const bool rel = d.kind == metadata::DeclarationKind::Relationship;
      // A node target drops a source type found in the metadata, so the key used for
      // abutting_counts below has none either.
      DeclarationTarget target{rel, d.name, rel ? d.source_type : std::nullopt};
      TemporalConfig c{d.from, d.to, live(d.convention), target.source_type, live(d.empty_when)};
      if (!rel) {
        // A later declaration for the same label replaces the earlier one, while relationships
        // gather a list under one name.
        r.node_configs[d.name] = std::move(c);
      } else {
        auto& list = r.edge_configs[d.name];
        // Only a config equal as a whole counts as a duplicate.
        if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
      }
      if (d.abutting_rows) r.abutting_counts[target] = *d.abutting_rows;
    }
    return r;
  }
  for (const auto& [label, c] : m.temporal_node_configs) r.node_configs.emplace(label, live(c));
  for (const auto& [type, list] : m.temporal_edge_configs) {
    auto& out = r.edge_configs[type];
    for (const metadata::TemporalConfig& c : list) {
      // Convention and empty_when are not compared: of two entries with the same source type and
      // columns, one HalfOpen and one Closed, the first is kept.
      const bool seen = std::any_of(out.begin(), out.end(), [&](const TemporalConfig& o) {
        return o.source_type == c.source_type && o.valid_from == c.valid_from && o.valid_to == c.valid_to;
      });
      if (!seen) out.push_back(live(c));
    }
    // The lookup above has already created an entry, which an empty stored list would leave
    // behind.
    if (out.empty()) r.edge_configs.erase(type);
  }
  return r;
}

MessageOr<void> replay_validity_record(ValidityRegistry& r, std::string_view json) {
  // A record that cannot be read returns here, before the registry is touched.
  auto read = metadata::read_journaled_declaration(json);
  if (!read.ok()) return fail_text(read.message());
  const metadata::JournaledDeclaration& d = *read;
  const bool rel = d.kind == metadata::DeclarationKind::Relationship;
  DeclarationTarget target{rel, d.name, rel ? d.source_type : std::nullopt};
  // Removing first makes the record replace what the target had; a record without a config is thus
  // a plain removal.
  remove_validity_declaration(r, target);
  if (d.config) {
    const metadata::JournaledConfig& c = *d.config;
    insert_validity_declaration(
        r, target, TemporalConfig{c.from, c.to, live(c.convention), target.source_type, live(c.empty_when)},
        c.abutting_rows);
  }
  return {};
}

std::optional<std::string> validity_record_key(std::string_view json) {
  if (logged_default_text(json)) return std::string("valid_time_default");
  auto read = metadata::read_journaled_declaration(json);
  if (!read.ok()) return std::nullopt;
  std::string key = metadata::declaration_kind_name(read->kind) == "node" ? "node:" : "relationship:";
  key += read->name;
  // The separator keeps name and source type apart: KNOWS from Person gives "relationship:KNOWS",
  // the byte 0x1f, then "Person".
  if (read->source_type) key += "\x1f" + *read->source_type;
  return key;
}

}  // namespace tessel::temporal
