/*
 * Decides whether the constraints in the registries and the rules of the ontology admit a batch of
 * connections, reading the graph without changing it. Admission runs in stages: resolve which
 * rules concern the connection type, judge the source and target types, check the properties, then
 * count edges per source against the maximum. Findings gather in one sink; an error left there
 * becomes the refusal at the end, and otherwise the warnings are returned as texts. The property
 * pass can also refuse on its own, which ends the admission at once.
 */
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch_staging.h"

#include <algorithm>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/index_layers/value_key.h"
#include "graph/ontology/derived_checks.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::mutation {

namespace {

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Gives nothing when the backend reports no type for the node or the interner has no name for its
// key; callers skip such nodes instead of judging them.
std::optional<std::string> type_name_of(const DirGraph& g, storage::NodeIndex n) {
  auto key = storage::backend_node_type(g.backend, n);
  if (!key) return std::nullopt;
  const std::string* name = g.interner->find(*key);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

// Takes the findings by value so that each can be moved into the sink; count is the number of
// edges each finding stands for.
void record_all(OntologyFindingSink& report, std::vector<std::pair<std::uint8_t, OntologyFinding>> findings,
                std::uint64_t count) {
  for (auto& [level, f] : findings) record_finding(report, level, std::move(f), count);
}

}  // namespace

// Rests on the same two conditions as the early return of admit_connection_batch, so the two must
// change together: false here has to mean that admission would give neither a warning nor a
// refusal.
bool connection_batch_is_judged(const std::string& type, const AdmissionRules& rules) {
  static const ConstraintRegistries kNoRegistries;
  const ConstraintRegistries& registries = rules.registries ? *rules.registries : kNoRegistries;
  const bool has_registry_constraints =
      (!registries.rel_ddl_not_null_constraints.empty() || !registries.rel_ddl_property_type_constraints.empty()) &&
      relationship_type_has_constraints(registries, type);
  if (has_registry_constraints) return true;
  return rules.edge_rules_active && rules.ontology != nullptr &&
         resolve_edge_checks(rules.ontology->relationships, type).has_value();
}

std::variant<std::vector<std::string>, AdmissionRefusal> admit_connection_batch(const ConnectionBatchSpec& spec,
                                                                                const DirGraph& g,
                                                                                const AdmissionRules& rules) {
  // Lets a null registries pointer read as registries without constraints; it is static so that
  // the reference bound to it stays valid.
  static const ConstraintRegistries kNoRegistries;
  const ConstraintRegistries& registries = rules.registries ? *rules.registries : kNoRegistries;
  const std::string& type = spec.connection_type;

  GateContext ctx;
  ctx.connection_type = type;
  ctx.has_registry_constraints =
      (!registries.rel_ddl_not_null_constraints.empty() || !registries.rel_ddl_property_type_constraints.empty()) &&
      relationship_type_has_constraints(registries, type);
  // When this is set, rules.ontology is known not to be null, which is why the later stages
  // dereference it without a test of their own.
  std::optional<EdgeTypeChecks> checks;
  if (rules.edge_rules_active && rules.ontology != nullptr)
    checks = resolve_edge_checks(rules.ontology->relationships, type);
  if (!ctx.has_registry_constraints && !checks) return std::vector<std::string>{};

  std::vector<std::string> from_registries;
  if (ctx.has_registry_constraints) {
    from_registries = relationship_not_null_properties(registries, type);
    if (auto t = registries.rel_ddl_property_type_constraints.find(type);
        t != registries.rel_ddl_property_type_constraints.end())
      for (const auto& [p, declared] : t->second) from_registries.push_back(p);
  }
  std::vector<std::string> names = from_registries;
  if (checks) {
    for (const auto& [facet, level] : checks->property_facets) {
      if (facet == kFacetRequiredProperties) {
        names.insert(names.end(), checks->decl.required_properties.begin(), checks->decl.required_properties.end());
      } else {
        for (const auto& [p, word] : checks->decl.property_types) names.push_back(p);
      }
    }
  }
  // The same property may be named by a registry and by the ontology, so duplicates go once all
  // sources are in.
  sort_unique(names);
  ctx.constrained_names = std::move(names);

  OntologyFindingSink report;
  // The context keeps pointers to the locals report and checks, so it must not outlive this call.
  ctx.report = &report;
  ctx.gate_rules = checks ? &*checks : nullptr;
  ctx.ontology = rules.ontology;

  if (checks && (checks->domain_level != kNotJudged || checks->range_level != kNotJudged)) {
    // A declared source type means one pair of types for the whole batch, so a single check stands
    // for all n rows. Otherwise the types are read from the nodes of each row.
    if (spec.source_type) {
      const std::uint64_t n = spec.index_rows.size() + spec.id_rows.size();
      if (n > 0)
        record_all(report,
                   check_domain_range(*checks, *rules.ontology, type, *spec.source_type,
                                      spec.target_type.value_or(std::string())),
                   n);
    } else {
      // Counting per pair runs the check once for each distinct pair: 1000 rows from Person to
      // City give one check with count 1000. The ordered map also keeps the findings in a
      // repeatable order.
      std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
      for (const auto& [row, s, t] : spec.index_rows) {
        auto st = type_name_of(g, s);
        auto tt = type_name_of(g, t);
        if (st && tt) ++pairs[{*st, *tt}];
      }
      for (const auto& [pair, count] : pairs)
        record_all(report, check_domain_range(*checks, *rules.ontology, type, pair.first, pair.second), count);
    }
  }

  if (!ctx.constrained_names.empty() || ctx.has_registry_constraints) {
    // A refusal from this pass takes precedence over an error already in the report.
    if (auto refusal = connection_property_pass(spec, g, ctx, registries)) return AdmissionRefusal{std::move(*refusal)};
  }

  if (checks && checks->max_check) {
    // Rows with validity are counted as appended whatever mode the spec names, so repeated targets
    // each count.
    const EdgeWriteMode mode = spec.has_validity ? EdgeWriteMode::Append : spec.edge_write_mode;
    const InternedKey k = name_key(type);
    std::map<storage::NodeIndex, std::vector<storage::NodeIndex>> groups;
    for (const auto& [row, s, t] : spec.index_rows) groups[s].push_back(t);
    for (const auto& [s, targets] : groups) {
      auto st = type_name_of(g, s);
      if (!st) continue;
      std::vector<storage::NodeIndex> existing;
      auto it = storage::backend_edges_directed(g.backend, s, storage::Direction::Outgoing);
      while (auto e = it.next())
        if (e->record->connection_type == k) existing.push_back(e->target);
      absl::flat_hash_set<storage::NodeIndex> distinct(targets.begin(), targets.end());
      std::uint64_t n = 0, e = 0;
      // Here n is what the batch adds and e what stays. With existing targets B, C and batch
      // targets C, D, D: Append gives 3 + 2 = 5, Merge adds only D for 1 + 2 = 3, and Replace
      // drops the old edges for 2 + 0 = 2.
      switch (mode) {
        case EdgeWriteMode::Append:
          n = targets.size();
          e = existing.size();
          break;
        case EdgeWriteMode::Merge:
          for (auto t : distinct) n += std::find(existing.begin(), existing.end(), t) == existing.end();
          e = existing.size();
          break;
        case EdgeWriteMode::Replace: n = distinct.size(); break;
      }
      // n is 0 only for a Merge whose targets all exist already; it adds no edge, so the source is
      // not judged even if it is over the maximum.
      if (n > 0) cardinality_max_violation(*checks, *rules.ontology, type, *st, n + e, report);
      // One error is enough for the refusal, so the remaining sources need no count.
      if (report.error) break;
    }
    if (!report.error && spec.source_type) {
      absl::flat_hash_map<Value, std::vector<Value>, ValueKeyHash, ValueKeyEq> by_source;
      for (const auto& [sid, row, tid] : spec.id_rows) by_source[sid].push_back(tid);
      for (const auto& [sid, tids] : by_source) {
        std::uint64_t n = tids.size();
        // Merge and Replace count a repeated target id once: the ids 7, 7, 8 give 2 here, where
        // Append gives 3.
        if (mode != EdgeWriteMode::Append) {
          absl::flat_hash_set<Value, ValueKeyHash, ValueKeyEq> d(tids.begin(), tids.end());
          n = d.size();
        }
        cardinality_max_violation(*checks, *rules.ontology, type, *spec.source_type, n, report);
        if (report.error) break;
      }
    }
  }

  // An error outranks warnings: when the report holds both, only the refusal is returned.
  if (auto error = report.take_error()) return AdmissionRefusal{ontology_refusal(*error)};
  return describe_required_relationship(report.warnings);
}

}  // namespace tessel::mutation
