/*
 * Holds the node lists of a fluent chain and answers what later steps ask of them. A level is
 * either a type list still shared with the type index or a set of plain groups; the first read by
 * node or by parent turns the shared list into one root group, under settle_mutex_ and signalled
 * by has_shared_. The order of groups lives in groups_, while position_ maps a parent key to an
 * index there, so the two must change together. The free functions read the last level, keep the
 * step log that explain_text renders, and list the live nodes.
 */
#include "graph/fluent/selection.h"

#include <fmt/format.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/plan_step.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {

// Locks the source because a const read on another thread may be settling it, which rewrites
// groups_, position_ and shared_. A list that is still shared stays shared in the copy, so copying
// a level does not copy out its nodes.
LevelGroups::LevelGroups(const LevelGroups& other) {
  MutexLock lock(other.settle_mutex_);
  groups_ = other.groups_;
  position_ = other.position_;
  whole_type_ = other.whole_type_;
  shared_ = other.shared_;
  has_shared_.store(shared_.has_value(), std::memory_order_release);
}

// The temporary is built under the source's lock alone and then moved in, so this object's lock
// and the source's are not held together.
LevelGroups& LevelGroups::operator=(const LevelGroups& other) {
  if (this != &other) *this = LevelGroups(other);
  return *this;
}

LevelGroups::LevelGroups(LevelGroups&& other) noexcept {
  MutexLock lock(other.settle_mutex_);
  take_from(other);
}

LevelGroups& LevelGroups::operator=(LevelGroups&& other) noexcept {
  // A self-move must stop here: going on would take the same mutex twice, and take_from would
  // clear what it had just moved.
  if (this == &other) return *this;
  MutexLock mine(settle_mutex_);
  MutexLock theirs(other.settle_mutex_);
  take_from(other);
  return *this;
}

void LevelGroups::take_from(LevelGroups& other) {
  groups_ = std::move(other.groups_);
  position_ = std::move(other.position_);
  whole_type_ = std::move(other.whole_type_);
  shared_ = std::move(other.shared_);
  has_shared_.store(shared_.has_value(), std::memory_order_release);
  // A moved-from optional still counts as holding a value, so the source's fields are reset one by
  // one; otherwise its shared_ would stay engaged with a moved-out list.
  other.groups_.clear();
  other.position_.clear();
  other.whole_type_.reset();
  other.shared_.reset();
  other.has_shared_.store(false, std::memory_order_release);
}

void LevelGroups::settle() const {
  if (!has_shared_.load(std::memory_order_acquire)) return;
  MutexLock lock(settle_mutex_);
  // Another thread may have settled the level between the flag check and the lock; the list is
  // then gone and the groups are already filled.
  if (!shared_) return;
  groups_.clear();
  groups_.push_back(SelectionGroup{std::nullopt, shared_->to_vector()});
  reindex();
  shared_.reset();
  // Stored last, with release order: a reader that sees false through the acquire load also sees
  // the finished groups_ and position_ without locking.
  has_shared_.store(false, std::memory_order_release);
}

void LevelGroups::put_whole_type(indexes::TypeBucket shared, WholeTypeMark mark) {
  MutexLock lock(settle_mutex_);
  groups_.clear();
  position_.clear();
  shared_ = std::move(shared);
  has_shared_.store(true, std::memory_order_release);
  whole_type_ = std::move(mark);
}

// A shared list counts as not empty without being copied out, which holds because put_whole_type
// requires a list with a node.
bool LevelGroups::empty() const {
  if (has_shared_.load(std::memory_order_acquire)) return false;
  return groups_.empty();
}

std::size_t LevelGroups::size() const {
  if (has_shared_.load(std::memory_order_acquire)) return 1;
  return groups_.size();
}

// The pointer leads into groups_, so it holds only until a group is added or removed. A missing
// group gives null, unlike a group whose list is empty.
const std::vector<NodeIndex>* LevelGroups::find(std::optional<NodeIndex> parent) const {
  settle();
  auto it = position_.find(slot_key(parent));
  return it == position_.end() ? nullptr : &groups_[it->second].nodes;
}

std::vector<NodeIndex>* LevelGroups::find_mut(std::optional<NodeIndex> parent) {
  settle();
  // The mark goes even when no group is found below, since a caller given the list may change it
  // unseen.
  whole_type_.reset();
  auto it = position_.find(slot_key(parent));
  return it == position_.end() ? nullptr : &groups_[it->second].nodes;
}

std::vector<NodeIndex>& LevelGroups::get_or_insert(std::optional<NodeIndex> parent) {
  settle();
  whole_type_.reset();
  // groups_.size() is the index the new group will get, so it is taken before the push. The
  // reference returned may dangle once another group is appended.
  auto [it, inserted] = position_.try_emplace(slot_key(parent), groups_.size());
  if (inserted) groups_.push_back(SelectionGroup{parent, {}});
  return groups_[it->second].nodes;
}

void LevelGroups::put(std::optional<NodeIndex> parent, std::vector<NodeIndex> nodes) {
  get_or_insert(parent) = std::move(nodes);
}

void LevelGroups::clear() {
  MutexLock lock(settle_mutex_);
  whole_type_.reset();
  groups_.clear();
  position_.clear();
  shared_.reset();
  has_shared_.store(false, std::memory_order_release);
}

void LevelGroups::drop_empty() {
  settle();
  whole_type_.reset();
  std::erase_if(groups_, [](const SelectionGroup& g) { return g.nodes.empty(); });
  // Removal shifts the later groups: with parents 4, 7 and 9 and an empty list under 7, the group
  // of 9 moves from index 2 to 1.
  reindex();
}

void LevelGroups::reindex() const {
  position_.clear();
  for (std::size_t i = 0; i < groups_.size(); ++i) position_.emplace(slot_key(groups_[i].parent), i);
}

// Counts a shared list without settling it. The lock covers only the look at shared_, which a
// settling reader could be resetting.
std::uint64_t LevelGroups::node_count() const {
  {
    MutexLock lock(settle_mutex_);
    if (shared_) return shared_->size();
  }
  std::uint64_t n = 0;
  for (const SelectionGroup& g : groups_) n += g.nodes.size();
  return n;
}

Selection new_selection() {
  Selection s;
  s.levels.emplace_back();
  return s;
}

void reset_selection(Selection& selection) { selection = new_selection(); }

// Only the first node of the first filled group is asked: when its slot is vacant the answer is
// none, even if later nodes are live.
Result<std::optional<std::string>> selection_node_type(const DirGraph& g, const Selection& selection) {
  if (selection.levels.empty()) return std::optional<std::string>();
  for (const SelectionGroup& group : selection.levels.back().groups.entries()) {
    if (group.nodes.empty()) continue;
    auto node = resolve_fluent_node(g, group.nodes.front());
    if (!node) return std::optional<std::string>();  // a slot emptied since it was selected
    std::string_view name = TESSEL_TRY(resolve_key(*g.interner, node->type));
    return std::optional<std::string>(std::string(name));
  }
  return std::optional<std::string>();
}

SelectionStep plan_step_record(std::string_view name, const std::optional<std::string>& detail,
                               std::uint64_t nodes_before) {
  // nodes_after stays unset here, and explain_text shows nodes_before for such a step.
  return SelectionStep{std::nullopt, std::string(name), detail, nodes_before};
}

void record_selection_step(Selection& selection, SelectionStep entry) {
  selection.operations.push_back(std::move(entry));
}

std::uint64_t last_level_node_count(const Selection& selection) {
  return selection.levels.empty() ? 0 : selection.levels.back().groups.node_count();
}

std::vector<NodeIndex> last_level_nodes(const Selection& selection) {
  std::vector<NodeIndex> out;
  if (selection.levels.empty()) return out;
  const LevelGroups& groups = selection.levels.back().groups;
  out.reserve(groups.node_count());
  for (const SelectionGroup& g : groups.entries()) out.insert(out.end(), g.nodes.begin(), g.nodes.end());
  return out;
}

// Judged by the applied flag alone: a level given groups without the flag still reads as
// untouched.
bool selection_is_untouched(const Selection& selection) {
  return selection.levels.empty() || !selection.levels.back().applied;
}

std::string explain_text(const Selection& selection) {
  if (selection.operations.empty()) {
    return "No query operations recorded \xE2\x80\x94 explain() reports the fluent chain it is called on: "
           "graph.select(...).where(...).explain(). For Cypher, prefix the query with EXPLAIN or PROFILE.";
  }
  std::string out;
  for (const SelectionStep& op : selection.operations) {
    if (!out.empty()) out += " -> ";
    out += op.operation;
    if (op.detail) out += " " + *op.detail;
    // A step with 5 nodes before and 2 after renders as "(2 nodes)"; without a count after, it
    // renders as "(5 nodes)".
    out += fmt::format(" ({} nodes)", op.nodes_after.value_or(op.nodes_before));
  }
  return out;
}

std::vector<NodeIndex> all_live_nodes(const DirGraph& g) {
  std::vector<NodeIndex> out;
  out.reserve(storage::backend_node_count(g.backend));
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) out.push_back(*n);
  return out;
}

}  // namespace tessel::fluent
