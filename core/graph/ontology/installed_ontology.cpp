/*
 * Keeps the state derived from an ontology in step with the installed store, and hands a store to
 * the write-ahead log. Derivation first collects the ancestor chains and checks their names, and
 * then updates the switches, the pending checks and the ancestor table. The logging path writes
 * the store as JSON, reads it back and captures the text if the two stores are equal.
 */
#include "graph/ontology/installed_ontology.h"

#include <string>
#include <utility>
#include <vector>

#include "graph/ontology/derived_checks.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/ontology_json.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel {

Result<void> derive_ontology_checks(DirGraph& g) {
  // Stands in when no ontology is installed, so the same path then empties the ancestor table.
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = g.ontology.ontology ? *g.ontology.ontology : kEmptyStore;

  // Every name the table will hold, checked against the interner and each
  // other before anything changes.
  std::vector<std::pair<std::string, std::vector<std::string>>> chains;
  for (const auto& [name, _] : store.classes) {
    std::vector<std::string> ancestors = class_ancestors(store, name);
    // A class without ancestors gets no row: with C under B under A, only B and C have one.
    if (!ancestors.empty()) chains.emplace_back(name, std::move(ancestors));
  }
  std::vector<std::string_view> names;
  for (const auto& [name, ancestors] : chains) {
    names.push_back(name);
    for (const std::string& a : ancestors) names.push_back(a);
  }
  TESSEL_TRY(intern_names(*g.interner, names));

  if (!derive_gate_switches(g.ontology)) {
    g.relationship_checks.added_nodes.clear();
    g.relationship_checks.added_edges.clear();
    g.relationship_checks.removed_edges.clear();
  }
  g.relationship_checks.relationship_rules_active = g.ontology.presence_rules_active;

  // Cleared before refilling, or classes of the previous ontology would keep their rows.
  g.ontology.class_ancestor_keys.clear();
  for (auto& [name, ancestors] : chains) {
    InternedKey key = TESSEL_TRY(intern_name(g.interner, name));
    std::vector<InternedKey> keys;
    keys.reserve(ancestors.size());
    // Keeps the nearest-first order of class_ancestors.
    for (const std::string& a : ancestors) keys.push_back(TESSEL_TRY(intern_name(g.interner, a)));
    g.ontology.class_ancestor_keys.insert_or_assign(key, std::move(keys));
  }
  return ok();
}

Result<void> ontology_to_json(storage::GraphBackend& backend, const OntologyStore& store) {
  if (!storage::logs_writes(backend)) return ok();
  std::string text;
  text.reserve(128);
  write_ontology_json(store, text);
  auto back = read_ontology_json(text);
  // Parsing alone is not enough: text that reads back as a different store is refused too.
  if (!back.ok() || *back != store) {
    std::string why = back.ok() ? "its text does not read back as the same declaration" : back.error();
    return GraphError(GraphError::DurabilityFailed{"the ontology cannot be written to the write-ahead log: " + why});
  }
  storage::capture_prepared_record(backend, wal::WalRecord{wal::OntologyDeclaration{std::move(text)}});
  return ok();
}

}  // namespace tessel
