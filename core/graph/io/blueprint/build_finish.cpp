// Finishing a build: unpromoted stub nodes purged, declared labels stamped,
// validity intervals declared and audited, and the stored edges counted.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "datatypes/typed_json.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/fluent/property_updates.h"
#include "graph/io/blueprint/build_context.h"
#include "graph/io/blueprint/build_pipeline.h"
#include "graph/io/export/manifest.h"
#include "graph/io/export/manifest_apply.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/mutation/provisional_purge.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::blueprint {
namespace {

// An empty list comes out as "[]"; names "a" and "b" come out as ["a", "b"], since the separator
// is written before each name except the first.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Puts the labels each spec declares on the nodes of that spec's type. A type without nodes yields
// an advisory and the loop moves on, while a label that cannot be interned ends the build with the
// stamps made so far left in the graph.
MessageOr<void> stamp_declared_labels(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildReport& report) {
  for (const auto& spec : specs) {
    const auto& labels = spec.spec.labels;
    if (labels.empty()) continue;
    const std::string& type = spec.node_type;
    // The index may have no entry for the type or an entry with no members; both cases count as
    // "no nodes".
    const auto nodes = g.type_index.nodes_of_type(type);
    if (!nodes || nodes->empty()) {
      push_advisory(report, Advisory{fmt::format("node '{}': declares labels {} but the build produced no nodes of "
                                                 "that type",
                                                 type, quoted_list(labels)),
                                     "labels_without_nodes", DiagnosticGroup::DataShape});
      continue;
    }
    // The members are copied out once and reused for each label, so the list does not lean on the
    // index while the graph is being changed.
    const std::vector<std::uint32_t> members = nodes->to_vector();
    for (const auto& label : labels) {
      auto key = intern_name(g.interner, label);
      if (!key.ok()) return fail_text(fmt::format("node '{}': labels: {}", type, bulk_error_text(key.error())));
      set_node_labels(g, members, *key);
    }
  }
  return {};
}

// "point(lat, lon)", lower case, white space around it allowed, two finite
// numbers around one comma.
std::optional<Point> parse_point_text(const Value& value) {
  // A value that is not text gives no point, so the caller leaves such a property alone.
  const std::string* held = value.as_string();
  if (held == nullptr) return std::nullopt;
  const std::string_view text = trim_cell(*held);
  // Seven is the length of "point()", which keeps the size minus 7 below from wrapping around.
  if (text.size() < 7 || !text.starts_with("point(") || !text.ends_with(")")) return std::nullopt;
  // Six characters go at the front and one at the end: "point(1.5, 2)" has 13 characters, so 6 are
  // taken from offset 6, giving "1.5, 2".
  const std::string_view inner = text.substr(6, text.size() - 7);
  const std::size_t comma = inner.find(',');
  // Exactly one comma is accepted; "point(1, 2, 3)" is rejected here rather than read as its first
  // two numbers.
  if (comma == std::string_view::npos || inner.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  const auto lat = parse_float_cell(inner.substr(0, comma));
  const auto lon = parse_float_cell(inner.substr(comma + 1));
  // The test is for finite numbers alone; no range of degrees is enforced at this place.
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  return Point{*lat, *lon};
}

// Turns text in columns declared "point" into Point values. Text that does not parse stays as it
// was and raises neither an error nor an advisory.
MessageOr<void> convert_point_columns(DirGraph& g, const std::vector<CollectedSpec>& specs) {
  for (const auto& spec : specs) {
    for (const auto& [column, word] : spec.spec.properties) {
      if (word != "point") continue;
      const auto nodes = g.type_index.nodes_of_type(spec.node_type);
      if (!nodes || nodes->empty()) continue;
      // Updates are gathered first and applied after the walk, so the node set and the backend are
      // not written while they are being read.
      std::vector<fluent::PropertyUpdate> updates;
      for (const NodeIndex n : *nodes) {
        const auto value = storage::node_property_by_index(g.backend, n, name_key(column));
        if (!value) continue;
        if (auto point = parse_point_text(*value)) updates.push_back(fluent::PropertyUpdate{n, Value(*point)});
      }
      if (updates.empty()) continue;
      auto applied = fluent::apply_property_updates(g, column, std::move(updates));
      if (!applied.ok())
        return fail_text(
            fmt::format("node '{}': point column '{}': {}", spec.node_type, column, bulk_error_text(applied.error())));
    }
  }
  return {};
}

// One validity interval to declare, for a node type or for a relationship type from one source
// type. The spec pointer borrows from the caller's specs, so a Declaration must not outlive them;
// context and target_text serve the messages.
struct Declaration {
  std::string context;
  temporal::DeclarationTarget target;
  std::string target_text;
  const TemporalSpec* spec;
};

// Gathers the declarations of each spec, node type first and then its fk and junction edges, and
// takes each through the same checks. An unknown option or a refused audit fails the build; a
// target without rows is an advisory.
MessageOr<void> declare_intervals(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildReport& report) {
  for (const auto& spec : specs) {
    const std::string& type = spec.node_type;
    std::vector<Declaration> declarations;
    if (spec.spec.temporal)
      declarations.push_back({fmt::format("node '{}'", type),
                              {false, type, std::nullopt},
                              fmt::format("node label '{}'", type),
                              &*spec.spec.temporal});
    // Generic because it is called on two separate edge collections. The spec's type goes in as
    // the source, so the same relationship name under two source types makes two declarations.
    const auto add_edges = [&](const auto& edges, std::string_view kind) {
      for (const auto& [name, edge] : edges)
        if (edge.temporal)
          declarations.push_back({fmt::format("{} '{}' (node '{}')", kind, name, type),
                                  {true, name, type},
                                  fmt::format("relationship type '{}' from source type '{}'", name, type),
                                  &*edge.temporal});
    };
    add_edges(spec.spec.connections.fk_edges, "fk_edge");
    add_edges(spec.spec.connections.junction_edges, "junction");
    for (const auto& d : declarations) {
      const TemporalSpec& t = *d.spec;
      // Without a convention nothing is declared and no advisory is given, and the other temporal
      // options are not looked at.
      if (!t.convention) continue;
      temporal::TemporalConfig config;
      config.valid_from = t.from;
      config.valid_to = t.to;
      // With a `to` of day 31, "closed" still holds on day 31, while "half_open" last holds on day
      // 30. Spelling must match exactly, as any other word fails the build.
      if (*t.convention == "closed") {
        config.convention = temporal::Convention::Closed;
      } else if (*t.convention == "half_open") {
        config.convention = temporal::Convention::HalfOpen;
      } else {
        return fail_text(
            fmt::format("{}: temporal convention '{}' is not one of 'closed' (the `to` day is the last "
                        "valid day) or 'half_open' (the `to` day is the first day no longer valid)",
                        d.context, *t.convention));
      }
      // The word is checked before its fit with the convention, so an unknown word under
      // "half_open" is reported as unknown.
      if (t.empty_when) {
        if (*t.empty_when != "to_before_from")
          return fail_text(
              fmt::format("{}: temporal empty_when '{}' is not 'to_before_from' (under `closed`, a `to` "
                          "the day before the `from` is an empty interval instead of a refusal)",
                          d.context, *t.empty_when));
        if (config.convention == temporal::Convention::HalfOpen)
          return fail_text(
              fmt::format("{}: temporal empty_when '{}' applies to convention 'closed'; 'half_open' "
                          "already holds an empty interval (from equal to to) and needs no option",
                          d.context, *t.empty_when));
        config.empty_when = temporal::EmptyWhen::ToBeforeFrom;
      }
      // Whether there is anything to declare on. The option checks come earlier, so a wrong option
      // fails the build even when the type has no rows.
      bool wrote = false;
      if (!d.target.relationship) {
        wrote = g.type_index.has_node_type(type);
      } else {
        // The relationship name alone is not enough: if the metadata lists it with source type A
        // and this spec is for B, nothing counts as written for B.
        auto it = g.connection_type_metadata->find(d.target.name);
        wrote = it != g.connection_type_metadata->end() && it->second.source_types.contains(type);
        // Limits the declaration to this source type; for a node target the field keeps its
        // default.
        config.source_type = type;
      }
      if (!wrote) {
        push_advisory(report, Advisory{fmt::format("{}: the build wrote no rows of {}, so no validity interval is "
                                                   "declared",
                                                   d.context, d.target_text),
                                       "interval_not_declared", DiagnosticGroup::Declarations});
        continue;
      }
      // The column names are copied in a statement of their own because config is moved in the
      // call below, and arguments have no fixed order of evaluation.
      const std::vector<std::string> written{config.valid_from, config.valid_to};
      auto declared =
          temporal::audit_validity_declaration(g, d.target, std::move(config), written, temporal::DeclareOptions{});
      if (!declared.ok())
        return fail_text(fmt::format("{}: the temporal declaration is refused: {}", d.context, declared.message()));
      // The count is optional, and neither an absent count nor zero is reported. Touching
      // intervals do not fail the build.
      if (declared->abutting_rows && *declared->abutting_rows > 0)
        push_advisory(report, Advisory{fmt::format("{}: {} row(s) end where another interval of the same id begins",
                                                   d.context, *declared->abutting_rows),
                                       "abutting_intervals", DiagnosticGroup::DataQuality});
    }
  }
  return {};
}

// The ontology file installed on the built graph: a rule at "error" that
// the data breaks fails the build; the findings of "warn" rules are
// advisories.
MessageOr<void> apply_ontology(DirGraph& g, const std::string& base, const std::string& ontology, BuildReport& report) {
  // A path starting with "/" is used as given, any other is joined to the base: "/data" and
  // "rules.json" give "/data/rules.json".
  const std::string path =
      !ontology.empty() && ontology[0] == '/' ? ontology : (std::filesystem::path(base) / ontology).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(fmt::format("ontology: cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // The final false turns off exceptions, so malformed text comes back as a discarded value, which
  // the next line tests.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return fail_text(fmt::format("ontology {}: not a JSON document", path));
  auto store = ontology_from_dict(value_coerce_from_json(doc));
  if (!store) return fail_text(fmt::format("ontology {}: {}", path, store.error()));
  auto declared = declare_ontology(g, std::move(*store));
  if (!declared.ok()) return fail_text(bulk_error_text(declared.error()));
  // The call can succeed and still carry a refusal, so ok() alone does not mean the gate was
  // passed.
  if (declared->refusal)
    return fail_text(
        fmt::format("ontology gate failed — {}\nFix the data (or lower the declaration's enforcement) "
                    "and rebuild.",
                    *declared->refusal));
  for (const auto& w : declared->warnings)
    push_advisory(report, Advisory{"ontology: " + w, "ontology_violation", DiagnosticGroup::DataQuality});
  return {};
}

// Restores what an export manifest carries: typed titles and the validity
// declarations, whose findings become advisories.
MessageOr<void> apply_export_manifest(DirGraph& g, const std::string& base_dir, const std::string& manifest_path,
                                      BuildReport& report) {
  const std::string path = !manifest_path.empty() && manifest_path[0] == '/'
                               ? manifest_path
                               : (std::filesystem::path(base_dir) / manifest_path).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(fmt::format("settings.manifest: cannot read {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  auto manifest = exports::read_export_manifest(text.str());
  if (!manifest.ok()) return fail_text(manifest_setting_error(manifest.message()));
  // Titles are restored before the temporal check below. The loop in between skips types the built
  // graph does not have, so a manifest may name more types than this build produced.
  exports::restore_typed_titles(*manifest, g);
  // The tree's blueprint names a parent type without a parent link, so the
  // manifest is what brings the supporting types back.
  for (const auto& [type, t] : manifest->node_types)
    if (t.parent && g.type_index.has_node_type(type)) set_parent_type(g, type, *t.parent);
  auto findings = exports::check_manifest_temporal(*manifest, g);
  if (!findings.ok()) return fail_text(manifest_setting_error(findings.message()));
  for (const exports::ValidityFinding& f : *findings) {
    // A group name that cannot be parsed falls back to Declarations, so the finding is still
    // reported.
    push_advisory(report,
                  Advisory{f.message, f.code, parse_diagnostic_group(f.group).value_or(DiagnosticGroup::Declarations)});
  }
  return {};
}

}  // namespace

// Runs the closing steps in a fixed order on a graph whose rows are already loaded. The first
// failing step returns its error, and nothing here undoes what earlier steps changed, so a graph
// from a failed call is partly finished.
MessageOr<void> finish_build(DirGraph& g, const Blueprint& blueprint, const std::string& base_dir,
                             const std::vector<CollectedSpec>& specs, BuildReport& report, bool profile) {
  // Purging comes first so that the later steps, which ask whether a type has nodes, work on what
  // is left. Without this setting the stubs stay and purged_stubs is not touched here.
  if (blueprint.settings.auto_purge) {
    const std::uint64_t t = now_ns();
    auto purged = mutation::purge_provisional_nodes(g);
    if (!purged.ok()) return fail_text(bulk_error_text(purged.error()));
    report.purged_stubs = purged->first;
    if (profile)
      std::cerr << fmt::format("  purge_provisional: {} ms ({} purged)\n", elapsed_ms(t), report.purged_stubs);
  }
  const std::uint64_t t = now_ns();
  auto stamped = stamp_declared_labels(g, specs, report);
  if (!stamped.ok()) return stamped;
  if (profile) std::cerr << fmt::format("  stamp_declared_labels: {} ms\n", elapsed_ms(t));
  // Points are converted ahead of the ontology step, so its rules are declared on a graph that
  // already holds Point values.
  auto points = convert_point_columns(g, specs);
  if (!points.ok()) return points;
  auto declared = declare_intervals(g, specs, report);
  if (!declared.ok()) return declared;
  // The manifest is applied after the blueprint's own intervals and before the ontology, which
  // therefore meets the restored titles and parent types.
  if (blueprint.settings.manifest) {
    auto applied = apply_export_manifest(g, base_dir, *blueprint.settings.manifest, report);
    if (!applied.ok()) return applied;
  }
  if (blueprint.ontology) {
    auto applied = apply_ontology(g, base_dir, *blueprint.ontology, report);
    if (!applied.ok()) return applied;
  }
  // The live relationships per type, counted once (the count is kept for
  // the graph's later readers).
  report.edges_by_type.clear();
  // A failed count does not fail the build: edges_by_type was cleared just above and then stays
  // empty.
  auto counts = connection_type_counts(g);
  if (counts.ok())
    for (const auto& [type, count] : **counts) report.edges_by_type[type] += count;
  return {};
}

}  // namespace tessel::blueprint
