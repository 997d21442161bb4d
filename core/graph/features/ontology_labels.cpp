/*
 * Keeps secondary labels in step with the class hierarchy of the declared ontology. Applying,
 * measuring drift and withdrawing all work through g.managed_labels: apply_ontology fills it,
 * ontology_label_drift compares it with the graph, and dematerialize_ontology_labels empties it.
 * The closure of a label is computed afresh from the declaration on each call, so no stale node
 * list is kept between calls. apply_ontology first checks all labels and only then writes, and
 * clear_ontology_declaration withdraws the labels before it swaps the declaration.
 */
#include "graph/features/ontology_labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/installed_ontology.h"
#include "graph/ontology/node_gate.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

// Declared classes that another declared class names as its parent.
std::vector<std::string> declared_supertypes(const OntologyStore& store) {
  std::set<std::string> parents;
  // A parent that is named but not itself declared is passed over. With Zoo and Aquarium declared
  // and Aquarium is_a Zoo, the answer is just Zoo; the set gives each parent once, in name order.
  for (const auto& [name, decl] : store.classes)
    if (decl.is_a && store.classes.contains(*decl.is_a)) parents.insert(*decl.is_a);
  return {parents.begin(), parents.end()};
}

struct Closure {
  std::set<std::string, std::less<>> types;
  std::vector<std::uint32_t> nodes;  // live nodes of those types, ascending
};

Closure closure_of(const DirGraph& g, const OntologyStore& store, const std::string& label) {
  Closure c;
  for (std::string& t : class_with_descendants(store, label)) c.types.insert(std::move(t));
  const NodeKeyReader reader = key_reader_of(g);
  for (const std::string& t : c.types)
    for (std::uint32_t n : reader.nodes_of_type(t)) c.nodes.push_back(n);
  // Nodes arrive type by type, so {4, 9} followed by {2} must be sorted to keep the ascending
  // order Closure promises.
  std::sort(c.nodes.begin(), c.nodes.end());
  return c;
}

// A node whose type cannot be read or whose key has no name counts as not in the set, so
// members_outside reports it as outside.
bool type_in(const DirGraph& g, std::uint32_t node, const std::set<std::string, std::less<>>& types) {
  std::optional<InternedKey> key = storage::backend_node_type(g.backend, node);
  if (!key) return false;
  const std::string* name = g.interner->find(*key);
  return name != nullptr && types.contains(*name);
}

std::uint64_t members_outside(const DirGraph& g, const std::string& label, const Closure& c) {
  const std::vector<std::uint32_t>* members = secondary_label_members(g, name_key(label));
  if (members == nullptr) return 0;
  return static_cast<std::uint64_t>(
      std::count_if(members->begin(), members->end(), [&](std::uint32_t n) { return !type_in(g, n, c.types); }));
}

}  // namespace

std::variant<std::vector<MaterializedLabel>, std::string> apply_ontology(DirGraph& g, bool adopt) {
  std::vector<MaterializedLabel> out;
  if (!g.ontology.ontology || g.ontology.ontology->empty())
    return std::string("no ontology declared \u2014 call define_ontology first");
  const OntologyStore& store = *g.ontology.ontology;
  const std::vector<std::string> labels = declared_supertypes(store);
  // Entry i of closures, states and findings belongs to labels[i]; the writing loop below relies
  // on all three being filled in step.
  std::vector<Closure> closures;
  std::vector<ManagedLabelMode> states;
  std::vector<std::vector<std::string>> findings;
  // Every refusal before the first stamp.
  for (const std::string& label : labels) {
    // Declaring the ontology interned every class name; this only makes sure.
    if (Result<void> named = intern(g.interner, name_key(label), label); !named.ok()) return named.error().to_string();
    closures.push_back(closure_of(g, store, label));
    const std::uint64_t outside = members_outside(g, label, closures.back());
    // A label managed before keeps its state unless members outside its
    // closure make it open now.
    ManagedLabelMode state = ManagedLabelMode::Closed;
    if (auto was = g.managed_labels.find(label); was != g.managed_labels.end()) state = was->second;
    // This holds for a label that is already Open too: without adopt, a single outside member
    // refuses the whole call. With adopt, the label becomes Open even if it was Closed before.
    if (outside != 0) {
      if (!adopt)
        return fmt::format(
            "label '{}' already has {} member(s) outside the declared closure — materialize with adopt=True to "
            "manage it Open (correct, but closure-reliant optimizations stay off), or REMOVE the manual labels "
            "first",
            label, outside);
      state = ManagedLabelMode::Open;
    }
    // A label with declared validity takes only nodes whose bounds read.
    auto intervals = temporal::validate_declared_intervals(g, closures.back().nodes, label);
    if (!intervals.ok()) {
      const GraphError& e = intervals.error();
      const auto* refusal = e.as<GraphError::Argument>();
      return fmt::format("materializing label '{}': {}", label, refusal ? refusal->message : e.to_string());
    }
    states.push_back(state);
    findings.push_back(intervals->has_value() ? std::vector<std::string>{**intervals} : std::vector<std::string>{});
  }
  // Nothing in this loop returns early, so a refusal cannot leave some labels stamped and others
  // not.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const InternedKey key = name_key(labels[i]);
    const LabelCounts counts = set_node_labels(g, closures[i].nodes, key);
    g.managed_labels.insert_or_assign(labels[i], states[i]);
    out.push_back(MaterializedLabel{labels[i], counts.added, states[i], std::move(findings[i])});
  }
  // One log call after the loop covers all labels, with their final states.
  if (!labels.empty()) log_managed_labels(g);
  return out;
}

std::vector<LabelDrift> ontology_label_drift(const DirGraph& g) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  std::vector<LabelDrift> out;
  static const OntologyStore kEmpty{};
  const OntologyStore& store = g.ontology.ontology ? *g.ontology.ontology : kEmpty;
  for (const auto& [label, state] : g.managed_labels) {
    const Closure c = closure_of(g, store, label);
    LabelDrift d{label, state, members_outside(g, label, c), 0};
    const InternedKey key = name_key(label);
    // Membership is tested node by node, because extra and missing can both be above zero and a
    // difference of counts would hide that.
    for (std::uint32_t n : c.nodes)
      if (!node_has_label(g, n, key)) ++d.missing;
    out.push_back(std::move(d));
  }
  return out;
}

std::uint64_t dematerialize_ontology_labels(DirGraph& g) {
  std::uint64_t withdrawn = 0;
  for (const auto& [label, state] : g.managed_labels) {
    const InternedKey key = name_key(label);
    const std::vector<std::uint32_t>* members = secondary_label_members(g, key);
    if (members == nullptr) continue;
    // The list belongs to the graph and removals may change it, so the loop walks a copy. It takes
    // in members outside the closure as well.
    const std::vector<std::uint32_t> carrying = *members;
    for (std::uint32_t n : carrying)
      if (remove_node_label(g, n, key)) ++withdrawn;
  }
  if (!g.managed_labels.empty()) {
    g.managed_labels.clear();
    log_managed_labels(g);
  }
  return withdrawn;
}

Result<std::optional<std::string>> clear_ontology_declaration(DirGraph& g) {
  // A refusal is a successful Result holding text; an error Result means a step failed, and an
  // empty optional means the declaration was cleared.
  if (g.ontology_locked) return std::optional<std::string>(ontology_locked_refusal("clear"));
  auto empty = std::make_shared<const OntologyStore>();
  // This step can fail, so it comes before the labels are withdrawn: an error here leaves the
  // graph's labels and declaration as they were.
  TESSEL_TRY(ontology_to_json(g.backend, *empty));
  dematerialize_ontology_labels(g);
  g.ontology.ontology = std::move(empty);
  // The checks are derived after the swap so that they follow the empty declaration, not the old
  // one.
  TESSEL_TRY(derive_ontology_checks(g));
  return std::optional<std::string>();
}

}  // namespace tessel
