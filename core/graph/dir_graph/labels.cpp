/*
 * Writes and reads secondary labels, kept in g.secondary_labels as one ascending node list per
 * label key. Writers work out what really changes on the shared table, take a mutable one through
 * make_mut only when something does, then journal the change so that a rollback can replay it. The
 * flag g.has_secondary_labels lets readers skip the table altogether, so writers raise it with the
 * first carrier and lower it with the last. Readers rely on the ascending order for their binary
 * searches and combine the table with the node's type, which is stored elsewhere.
 */
#include "graph/dir_graph/labels.h"

#include <algorithm>
#include <iterator>

#include "graph/dir_graph/declaration_log.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

// A managed label given to a node that its declared closure does not reach
// has carriers outside that closure from now on: it turns open (logged).
void mark_managed_label_open(DirGraph& g, std::span<const std::uint32_t> nodes, InternedKey label) {
  if (g.managed_labels.empty()) return;
  const std::string* name = g.interner->find(label);
  if (name == nullptr) return;
  auto managed = g.managed_labels.find(*name);
  // A label that is already open has nothing left to change, so it is not logged again.
  if (managed == g.managed_labels.end() || managed->second == ManagedLabelMode::Open) return;
  for (std::uint32_t n : nodes) {
    auto type = storage::backend_node_type(g.backend, n);
    if (!type) continue;
    auto ancestors = g.ontology.class_ancestor_keys.find(*type);
    // A type without an entry among the class ancestors counts as outside the closure, just like
    // one whose ancestors lack the label. The first such node settles the mode, and the remaining
    // nodes are not looked at.
    if (ancestors != g.ontology.class_ancestor_keys.end() &&
        std::find(ancestors->second.begin(), ancestors->second.end(), label) != ancestors->second.end())
      continue;
    managed->second = ManagedLabelMode::Open;
    log_managed_labels(g);
    return;
  }
}

// The last carrier of the graph's last label gone: lookups skip the table.
void note_table_emptied(DirGraph& g) {
  if (g.secondary_labels->empty()) g.has_secondary_labels = false;
}

}  // namespace

// Narrows the nodes to those that gain the label, counting the rest as skipped on the way. For
// nodes {1, 1, 0, 99} with 99 vacant and no carriers yet, 99 is skipped first, {1, 1, 0} sorts to
// {0, 1, 1}, the repeat is skipped too, and the result is added 2, skipped 2.
LabelCounts set_node_labels(DirGraph& g, std::span<const std::uint32_t> nodes, InternedKey label) {
  LabelCounts counts;
  std::vector<std::uint32_t> candidates;
  candidates.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    auto type = storage::backend_node_type(g.backend, n);
    if (!type || *type == label) {
      ++counts.skipped;
      continue;
    }
    candidates.push_back(n);
  }
  // Sorting serves three later steps: unique only drops neighbouring repeats, and set_difference
  // and merge both need ascending input.
  std::sort(candidates.begin(), candidates.end());
  auto unique_end = std::unique(candidates.begin(), candidates.end());
  counts.skipped += static_cast<std::uint64_t>(candidates.end() - unique_end);
  candidates.erase(unique_end, candidates.end());

  if (auto it = g.secondary_labels->find(label); it != g.secondary_labels->end()) {
    const std::vector<std::uint32_t>& held = it->second;
    std::vector<std::uint32_t> fresh;
    fresh.reserve(candidates.size());
    // Keeps the candidates that do not carry the label yet: {1, 3, 5} against held {3} leaves {1,
    // 5} and adds 1 to skipped.
    std::set_difference(candidates.begin(), candidates.end(), held.begin(), held.end(), std::back_inserter(fresh));
    counts.skipped += candidates.size() - fresh.size();
    candidates = std::move(fresh);
  }
  // Leaving before make_mut and try_emplace means that a call which labels nobody creates no empty
  // entry for the label.
  if (candidates.empty()) return counts;

  SecondaryLabelMap& labels = g.secondary_labels.make_mut();
  auto [entry, created] = labels.try_emplace(label);
  std::vector<std::uint32_t> merged;
  merged.reserve(entry->second.size() + candidates.size());
  // The two lists share no node by now, so the merge keeps the stored list ascending and free of
  // repeats.
  std::merge(entry->second.begin(), entry->second.end(), candidates.begin(), candidates.end(),
             std::back_inserter(merged));
  entry->second = std::move(merged);
  g.has_secondary_labels = true;
  mark_managed_label_open(g, candidates, label);

  if (UndoJournal* journal = g.backend.journal(); journal != nullptr) {
    bool first = true;
    for (std::uint32_t n : candidates) {
      // Only the first record may say that the label's entry was created by this call; a rollback
      // uses that mark to take the new label away again.
      journal->push(undo::IndexEntryAdded{undo::LabelKey{label}, n, first && created});
      first = false;
    }
  }
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr)
    for (std::uint32_t n : candidates) storage::capture_node_identity(*state, n, false);
  counts.added = candidates.size();
  return counts;
}

// Collects the labels first and changes the table afterwards, because erasing an emptied entry
// would disturb the walk over the map.
void drop_node_labels(DirGraph& g, std::uint32_t node) {
  if (!g.has_secondary_labels) return;
  std::vector<InternedKey> carrying;
  for (const auto& [label, members] : *g.secondary_labels)
    if (std::binary_search(members.begin(), members.end(), node)) carrying.push_back(label);
  if (carrying.empty()) return;
  // Gives the journal records an order by key that does not depend on how the map is walked.
  std::sort(carrying.begin(), carrying.end());
  SecondaryLabelMap& labels = g.secondary_labels.make_mut();
  UndoJournal* journal = g.backend.journal();
  for (InternedKey label : carrying) {
    auto it = labels.find(label);
    std::vector<std::uint32_t>& members = it->second;
    auto pos = std::lower_bound(members.begin(), members.end(), node);
    // The place is taken before the erase and goes into the journal: node 5 in {2, 5, 9} is
    // recorded at position 1.
    auto position = static_cast<std::uint32_t>(pos - members.begin());
    members.erase(pos);
    if (journal != nullptr) journal->push(undo::IndexEntryRemoved{undo::LabelKey{label}, node, position});
    // An emptied list takes its entry with it, since note_table_emptied judges by the map being
    // empty. The members reference is dead after this.
    if (members.empty()) labels.erase(it);
  }
  note_table_emptied(g);
}

bool remove_node_label(DirGraph& g, std::uint32_t node, InternedKey label) {
  if (!g.has_secondary_labels) return false;
  auto found = g.secondary_labels->find(label);
  if (found == g.secondary_labels->end() || !std::binary_search(found->second.begin(), found->second.end(), node))
    return false;
  SecondaryLabelMap& labels = g.secondary_labels.make_mut();
  // Looked up again because found belongs to the table as it was read, while the erase needs an
  // iterator into the one make_mut returned.
  auto it = labels.find(label);
  std::vector<std::uint32_t>& members = it->second;
  auto pos = std::lower_bound(members.begin(), members.end(), node);
  const auto position = static_cast<std::uint32_t>(pos - members.begin());
  members.erase(pos);
  if (UndoJournal* journal = g.backend.journal(); journal != nullptr)
    journal->push(undo::IndexEntryRemoved{undo::LabelKey{label}, node, position});
  if (members.empty()) labels.erase(it);
  note_table_emptied(g);
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr)
    storage::capture_node_identity(*state, node, false);
  return true;
}

// No list of labels is kept per node, so this searches the carriers of each label in the graph,
// and its cost grows with the number of labels.
Result<std::vector<InternedKey>> secondary_labels_of(const DirGraph& g, std::uint32_t node) {
  std::vector<InternedKey> out;
  if (!g.has_secondary_labels) return out;
  for (const auto& [label, members] : *g.secondary_labels)
    if (std::binary_search(members.begin(), members.end(), node)) out.push_back(label);
  TESSEL_TRY(sort_keys_by_name(*g.interner, out));
  return out;
}

Result<std::vector<InternedKey>> node_labels(const DirGraph& g, std::uint32_t node) {
  std::vector<InternedKey> out;
  auto type = storage::backend_node_type(g.backend, node);
  if (!type) return out;
  out.push_back(*type);
  std::vector<InternedKey> rest = TESSEL_TRY(secondary_labels_of(g, node));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The pointer leads into the graph's own table, so it must not be kept across a label write, which
// may replace or erase the list.
const std::vector<std::uint32_t>* secondary_label_members(const DirGraph& g, InternedKey label) {
  if (!g.has_secondary_labels) return nullptr;
  auto it = g.secondary_labels->find(label);
  return it == g.secondary_labels->end() || it->second.empty() ? nullptr : &it->second;
}

// The two halves are each taken in their own order and not merged, so the result as a whole need
// not be ascending. They stay disjoint because set_node_labels skips a node whose type is the
// label.
std::vector<std::uint32_t> nodes_with_label(const DirGraph& g, std::string_view label) {
  std::vector<std::uint32_t> out;
  const std::vector<std::uint32_t>* carriers = secondary_label_members(g, name_key(label));
  std::optional<indexes::NodeSlice> typed = g.type_index.nodes_of_type(label);
  out.reserve((typed ? typed->size() : 0) + (carriers != nullptr ? carriers->size() : 0));
  if (typed)
    for (const std::span<const storage::NodeIndex>& part : typed->parts())
      out.insert(out.end(), part.begin(), part.end());
  if (carriers != nullptr) out.insert(out.end(), carriers->begin(), carriers->end());
  return out;
}

// Adding the two sizes counts no node twice, for the same reason that nodes_with_label needs no
// duplicate check.
std::uint64_t count_nodes_with_label(const DirGraph& g, std::string_view label) {
  std::optional<indexes::NodeSlice> typed = g.type_index.nodes_of_type(label);
  const std::vector<std::uint32_t>* carriers = secondary_label_members(g, name_key(label));
  return (typed ? typed->size() : 0) + (carriers != nullptr ? carriers->size() : 0);
}

bool node_has_label(const DirGraph& g, std::uint32_t node, InternedKey label) {
  auto type = storage::backend_node_type(g.backend, node);
  // The type is compared before the flag is consulted, so a graph without secondary labels still
  // answers true for a node's own type.
  if (type && *type == label) return true;
  if (!g.has_secondary_labels) return false;
  auto it = g.secondary_labels->find(label);
  return it != g.secondary_labels->end() && std::binary_search(it->second.begin(), it->second.end(), node);
}

Result<std::vector<std::string>> label_names_of(const DirGraph& g, std::uint32_t node) {
  std::vector<InternedKey> keys = TESSEL_TRY(secondary_labels_of(g, node));
  std::vector<std::string> names;
  names.reserve(keys.size());
  // Each name is taken as an owned string; a key that cannot be named fails the whole call.
  for (InternedKey k : keys) names.push_back(TESSEL_TRY(interned_name_owned(*g.interner, k)));
  return names;
}

}  // namespace tessel
