/*
 * Walks the manifest and writes what it finds into the graph through the storage backend and the
 * temporal module. Title restoring goes type by type, parsing string titles as JSON, and skips
 * what it cannot use instead of failing. The declaration pass is stricter: each entry is turned
 * into a config, looked up in the graph and handed to the audit, and the first bad entry ends the
 * pass with a message. Entries declared before that point stay in force.
 */
#include "graph/io/export/manifest_apply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/io/export/typed_json.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::exports {

namespace {

// Whatever target is not "node" is worded as a relationship, the same split that the lookup and
// the declaration below make.
std::string subject_of(const DeclarationEntry& e) {
  if (e.target == "node") return fmt::format("node label '{}'", e.name);
  if (e.source_type) return fmt::format("relationship type '{}' from source type '{}'", e.name, *e.source_type);
  return fmt::format("relationship type '{}'", e.name);
}

// A node name may be a primary type or a secondary label. For relationships the source type plays
// no part, so 'R' from 'S' passes once 'R' is known at all.
bool target_exists(const DirGraph& g, const DeclarationEntry& e) {
  if (e.target == "node") {
    if (g.type_index.has_node_type(e.name)) return true;
    return g.secondary_labels->contains(name_key(e.name));
  }
  return g.connection_type_metadata->contains(e.name) || indexes::has_connection_type(g, e.name);
}

}  // namespace

std::uint64_t restore_typed_titles(const ExportManifest& manifest, DirGraph& g) {
  std::uint64_t replaced = 0;
  for (const auto& [type, t] : manifest.node_types) {
    if (t.title_kind != PropertyKind::Mixed) continue;
    auto slice = g.type_index.nodes_of_type(type);
    if (!slice) continue;
    // Parsed values are gathered first and written afterwards, so the slice is not walked while
    // titles change.
    std::vector<std::pair<NodeIndex, Value>> restored;
    for (NodeIndex n : *slice) {
      auto title = storage::backend_node_title(g.backend, n);
      if (!title || title->tag() != ValueTag::String) continue;
      // With exceptions turned off, text that is not JSON gives a discarded value and the title
      // stays as it is.
      auto parsed = nlohmann::json::parse(*title->as_string(), nullptr, false);
      if (parsed.is_discarded()) continue;
      restored.emplace_back(n, value_from_typed_json(parsed));
    }
    for (auto& [n, v] : restored) {
      disk::mark_index_property_written(g, n, std::string_view("title"));
      if (storage::backend_set_node_title(g.backend, n, std::move(v)).ok()) replaced += 1;
    }
  }
  return replaced;
}

MessageOr<std::vector<ValidityFinding>> check_manifest_temporal(const ExportManifest& manifest, DirGraph& g) {
  std::vector<ValidityFinding> findings;
  for (const auto& e : manifest.temporal) {
    const std::string subject = subject_of(e);
    temporal::TemporalConfig config;
    // Wording is checked before the target is looked up, so an unknown convention fails even for a
    // type that has no rows.
    if (e.convention == "closed") {
      config.convention = temporal::Convention::Closed;
    } else if (e.convention == "half_open") {
      config.convention = temporal::Convention::HalfOpen;
    } else {
      return fail_text(fmt::format("Invalid export manifest: convention '{}' for {}", e.convention, subject));
    }
    if (e.empty_when) {
      if (*e.empty_when != "to_before_from")
        return fail_text(fmt::format("Invalid export manifest: empty_when '{}' for {}", *e.empty_when, subject));
      config.empty_when = temporal::EmptyWhen::ToBeforeFrom;
    }
    if (!target_exists(g, e)) {
      findings.push_back({fmt::format("{}: no rows were loaded, so no validity interval is declared", subject),
                          "interval_not_declared", "declarations"});
      continue;
    }
    config.valid_from = e.from;
    config.valid_to = e.to;
    temporal::DeclarationTarget target{e.target != "node", e.name, e.target != "node" ? e.source_type : std::nullopt};
    config.source_type = target.source_type;
    auto declared =
        temporal::audit_validity_declaration(g, target, std::move(config), {e.from, e.to}, temporal::DeclareOptions{});
    if (!declared.ok())
      return fail_text(fmt::format("{}: the declaration is refused: {}", subject, declared.message()));
    if (declared->abutting_rows && *declared->abutting_rows > 0)
      findings.push_back(
          {fmt::format("{}: {} rows end where another row of the same id begins", subject, *declared->abutting_rows),
           "abutting_intervals", "data_quality"});
  }
  return findings;
}

}  // namespace tessel::exports
