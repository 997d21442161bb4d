/*
 * Keeps one node list per type name as a stack of copy-on-write levels, optionally resting on a
 * read-only mapped file. Reads look in owned_, then in removed_, then in the file followed by the
 * type's overlay, and hand out borrowed slices. Appends to a type of the file go to its overlay,
 * while edits that need one flat list go through materialize, which moves the file's nodes and the
 * overlay into owned_. The free bucket functions do the level work and change a level in place
 * only while it is uniquely held. Writes that change a list draw a new stamp through touch().
 */
#include "graph/indexes/type_index.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include <absl/container/flat_hash_set.h>

#include "graph/indexes/type_index_file.h"

namespace tessel::indexes {
namespace {

NodeSlice slice_of(const TypeBucket& bucket) {
  // The spans point into the levels' own vectors, so an append that makes the top vector
  // reallocate leaves them dangling.
  std::vector<std::span<const NodeIndex>> parts;
  parts.reserve(bucket.levels.size());
  for (const TypeLevel& level : bucket.levels) parts.emplace_back(level->data(), level->size());
  const auto kind = bucket.levels.size() == 1 ? NodeSlice::Kind::Flat : NodeSlice::Kind::Layered;
  return NodeSlice(kind, std::move(parts));
}

void erase_all(NodeList& list, NodeIndex node) { list.erase(std::remove(list.begin(), list.end(), node), list.end()); }

// The bucket's last node, when it holds one.
std::optional<NodeIndex> last_node(const TypeBucket& bucket) {
  // Empty levels are skipped because a list emptied by removals keeps its one level, and a new
  // level may later be pushed on top of it.
  for (auto it = bucket.levels.rbegin(); it != bucket.levels.rend(); ++it)
    if (!(*it)->empty()) return (*it)->back();
  return std::nullopt;
}

// Searches for the first neighbouring pair that does not rise, so equal nodes count as a break: 3,
// 5, 5 fails at the second pair. Lists of zero or one node pass.
bool list_ascends(const NodeList& list) {
  return std::adjacent_find(list.begin(), list.end(), [](NodeIndex a, NodeIndex b) { return a >= b; }) == list.end();
}

}  // namespace

std::size_t TypeBucket::size() const {
  std::size_t n = 0;
  for (const TypeLevel& level : levels) n += level->size();
  return n;
}

NodeList TypeBucket::to_vector() const {
  NodeList out;
  out.reserve(size());
  for (const TypeLevel& level : levels) out.insert(out.end(), level->begin(), level->end());
  return out;
}

NodeSlice::NodeSlice(Kind kind, std::vector<std::span<const NodeIndex>> parts) : kind_(kind), parts_(std::move(parts)) {
  for (const auto& p : parts_) size_ += p.size();
}

// Walks the parts, taking each part's length off i until i falls inside one. With parts of 3 and 2
// nodes, i = 4 becomes 1 and reads the second node of the second part. The cost grows with the
// number of parts, so a full pass is cheaper through the iterator.
NodeIndex NodeSlice::operator[](std::size_t i) const {
  for (const auto& p : parts_) {
    if (i < p.size()) return p[i];
    i -= p.size();
  }
  return kTombstone;  // REQUIRES: i < size(); never reached by callers that check
}

NodeList NodeSlice::to_vector() const {
  NodeList out;
  out.reserve(size_);
  for (const auto& p : parts_) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void flatten_levels(TypeBucket& bucket) {
  if (bucket.levels.empty()) return;
  if (bucket.levels.size() == 1) {
    TypeLevel& only = bucket.levels.front();
    // A single level still needs a copy when another bucket holds it too, since the caller is
    // promised a level it may write to. A private one is left as it is.
    if (!only.is_unique()) {
      NodeList copy;
      copy.reserve(only->size());
      copy.assign(only->begin(), only->end());
      only = make_cow<NodeList>(std::move(copy));
    }
    return;
  }
  std::vector<TypeLevel> levels = std::move(bucket.levels);
  bucket.levels.clear();
  std::size_t total = 0;
  for (const TypeLevel& level : levels) total += level->size();
  NodeList result;
  // A private first level gives up its vector, which saves copying what is often the longest part.
  // A shared one must be copied so that its other holders keep their nodes.
  if (NodeList* first = levels.front().get_mut_if_unique()) {
    result = std::move(*first);
  } else {
    result.assign(levels.front()->begin(), levels.front()->end());
  }
  result.reserve(total);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    result.insert(result.end(), levels[i]->begin(), levels[i]->end());
    levels[i].reset();  // frees a private level, releases a shared one
  }
  bucket.levels.push_back(make_cow<NodeList>(std::move(result)));
}

Result<NodeList*> flatten_type_bucket(TypeBucket& bucket) {
  if (bucket.levels.size() != 1 || !bucket.levels.front().is_unique()) flatten_levels(bucket);
  // A bucket without levels gets an empty one here, so that the caller receives a usable list.
  if (bucket.levels.empty()) bucket.levels.push_back(make_cow<NodeList>());
  NodeList* list = bucket.levels.front().get_mut_if_unique();
  TESSEL_CHECK(list != nullptr, "a flattened bucket owns its single level");
  return list;
}

Result<void> push_to_bucket(TypeBucket& bucket, NodeIndex node) {
  // The check has to run before the push, while the last node is still the old one. After 4, 9 a
  // push of 9 or 7 clears the flag, and a push of 10 keeps it. Once cleared, the flag is not set
  // again here, so the search for the last node is skipped from then on.
  if (bucket.ascending) {
    if (std::optional<NodeIndex> last = last_node(bucket); last && *last >= node) bucket.ascending = false;
  }
  if (!bucket.levels.empty()) {
    if (NodeList* top = bucket.levels.back().get_mut_if_unique()) {
      top->push_back(node);
      return ok();
    }
  }
  // The top level is missing or shared, so the node starts a level of its own and the other
  // holders of the old top do not see it.
  if (bucket.levels.size() < kMaxTypeLevels) {
    bucket.levels.push_back(make_cow<NodeList>(NodeList{node}));
    return ok();
  }
  // All 32 levels are in use and the top is shared. Flattening leaves one private level, so the
  // next pushes append in place until the bucket is shared again.
  flatten_levels(bucket);
  NodeList* only = bucket.levels.front().get_mut_if_unique();
  TESSEL_CHECK(only != nullptr, "flatten produces a uniquely owned level");
  only->push_back(node);
  return ok();
}

bool remove_from_top_level(TypeBucket& bucket, NodeIndex node) {
  if (bucket.levels.empty()) return false;
  NodeList* top = bucket.levels.back().get_mut_if_unique();
  // A false result leaves the bucket untouched, which lets remove_node fall back to a slower way.
  if (top == nullptr || std::find(top->begin(), top->end(), node) == top->end()) return false;
  erase_all(*top, node);
  // An emptied top is dropped only when other levels lie below it. The last level stays, even if
  // empty.
  if (top->empty() && bucket.levels.size() > 1) bucket.levels.pop_back();
  return true;
}

std::uint64_t next_type_index_stamp() {
  // Starting at 1 keeps zero unused. Relaxed order is enough because only the uniqueness of the
  // value matters, and the atomic add alone gives that.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TypeIndex TypeIndex::from_mmap(std::shared_ptr<const MappedTypeIndex> mapped) {
  TypeIndex out;
  out.mapped_ = std::move(mapped);
  return out;
}

const MappedTypeEntry* TypeIndex::mapped_entry(std::string_view type) const {
  if (mapped_ == nullptr) return nullptr;
  const MappedTypeEntry* e = mapped_->find(type);
  // An array that would run past the mapping reads as no type at all.
  if (e == nullptr || e->count == 0) return e;
  // Dividing the remaining bytes by 4 avoids the overflow that offset + 4 * count could run into.
  // With 100 bytes and an offset of 56, at most 11 nodes fit. The offset is compared first so that
  // the subtraction cannot wrap.
  const std::uint64_t size = mapped_->bytes().size();
  if (e->payload_offset > size || e->count > (size - e->payload_offset) / 4) return nullptr;
  return e;
}

// Copies the file's nodes, then the overlay's, which keeps insertion order. The overlay is erased
// in the same step so that the type stays in one container only. False also covers a type that is
// already owned or is hidden, so callers look in owned_ afterwards.
bool TypeIndex::materialize(std::string_view type) {
  if (owned_.contains(type) || removed_.contains(type)) return false;
  const MappedTypeEntry* e = mapped_entry(type);
  if (e == nullptr) return false;
  const std::span<const NodeIndex> file = mapped_->view_of(*e);
  NodeList list(file.begin(), file.end());
  if (auto it = overlays_.find(type); it != overlays_.end()) {
    const NodeList added = it->second.to_vector();
    list.insert(list.end(), added.begin(), added.end());
    overlays_.erase(it);
  }
  TypeBucket bucket;
  // The flag is computed from the joined list, as an appended node may be smaller than the file's
  // last one.
  bucket.ascending = list_ascends(list);
  bucket.levels.push_back(make_cow<NodeList>(std::move(list)));
  owned_.emplace(std::string(type), std::move(bucket));
  return true;
}

std::optional<NodeSlice> TypeIndex::nodes_of_type(std::string_view type) const {
  if (auto it = owned_.find(type); it != owned_.end()) return slice_of(it->second);
  // The test on removed_ has to come before the file is asked, or a removed type would show its
  // mapped nodes again.
  if (removed_.contains(type)) return std::nullopt;
  const MappedTypeEntry* e = mapped_entry(type);
  if (e == nullptr) return std::nullopt;
  std::vector<std::span<const NodeIndex>> parts{mapped_->view_of(*e)};
  auto overlay = overlays_.find(type);
  if (overlay == overlays_.end()) return NodeSlice(NodeSlice::Kind::Mapped, std::move(parts));
  for (const TypeLevel& level : overlay->second.levels) parts.emplace_back(level->data(), level->size());
  return NodeSlice(NodeSlice::Kind::MappedWithOverlay, std::move(parts));
}

bool TypeIndex::has_node_type(std::string_view type) const {
  if (owned_.contains(type)) return true;
  if (removed_.contains(type)) return false;
  return mapped_ != nullptr && mapped_->find(type) != nullptr;
}

std::size_t TypeIndex::type_count() const {
  if (mapped_ == nullptr) return owned_.size();
  std::size_t n = 0;
  // Every file type that is not hidden counts here, including those since moved into owned_. The
  // next loop therefore adds only owned types the file does not list. With A, B and C in the file,
  // B hidden, and C and D owned, the result is 2 + 1 = 3.
  for (const auto& [name, entry] : mapped_->directory) n += removed_.contains(name) ? 0 : 1;
  for (const auto& [name, bucket] : owned_) n += mapped_->find(name) == nullptr ? 1 : 0;
  return n;
}

std::vector<std::pair<std::string_view, NodeSlice>> TypeIndex::entries() const {
  std::vector<std::pair<std::string_view, NodeSlice>> out;
  out.reserve(owned_.size() + (mapped_ != nullptr ? mapped_->directory.size() : 0));
  for (const auto& [name, bucket] : owned_) out.emplace_back(name, slice_of(bucket));
  if (mapped_ != nullptr)
    for (const auto& [name, entry] : mapped_->directory) {
      // Owned types were already added above from their buckets, and the file's array for them is
      // out of date.
      if (owned_.contains(name) || removed_.contains(name)) continue;
      if (auto slice = nodes_of_type(name)) out.emplace_back(name, std::move(*slice));
    }
  return out;
}

std::vector<std::string_view> TypeIndex::type_names() const {
  std::vector<std::string_view> out;
  out.reserve(owned_.size() + (mapped_ != nullptr ? mapped_->directory.size() : 0));
  for (const auto& [name, bucket] : owned_) out.emplace_back(name);
  if (mapped_ != nullptr)
    for (const auto& [name, entry] : mapped_->directory)
      if (!owned_.contains(name) && !removed_.contains(name)) out.emplace_back(name);
  return out;
}

std::optional<std::string> TypeIndex::unchanged_source_path() const {
  if (mapped_ == nullptr || !owned_.empty() || !overlays_.empty() || !removed_.empty()) return std::nullopt;
  return mapped_->path;
}

std::optional<TypeBucket> TypeIndex::shared_bucket(std::string_view type) const {
  // Copying the bucket raises the use count of its levels, so the next append to this index finds
  // the top shared and pushes a new level.
  if (auto it = owned_.find(type); it != owned_.end()) return it->second;
  std::optional<NodeSlice> slice = nodes_of_type(type);
  if (!slice) return std::nullopt;
  NodeList list = slice->to_vector();
  TypeBucket bucket;
  bucket.ascending = list_ascends(list);
  bucket.levels.push_back(make_cow<NodeList>(std::move(list)));
  return bucket;
}

Result<void> TypeIndex::append(std::string_view type, NodeIndex node) {
  touch();
  auto it = owned_.find(type);
  if (it == owned_.end()) {
    // An overlay takes the node without copying the mapped array.
    if (auto overlay = overlays_.find(type); overlay != overlays_.end()) return push_to_bucket(overlay->second, node);
    // A hidden type of the file comes back empty; a type the file lists
    // gets an overlay; any other is new.
    if (removed_.erase(type) == 0 && mapped_entry(type) != nullptr)
      return push_to_bucket(overlays_.emplace(std::string(type), TypeBucket{}).first->second, node);
    // Only new or formerly hidden types get here. For a hidden one the owned bucket now shadows
    // the file, so its old nodes stay out of sight.
    it = owned_.emplace(std::string(type), TypeBucket{}).first;
  }
  return push_to_bucket(it->second, node);
}

Result<void> TypeIndex::append_run(std::string_view type, NodeIndex first, std::size_t count) {
  if (count == 0) return ok();
  TESSEL_TRY(append(type, first));
  if (count == 1) return ok();
  // The first append left a private top level at the end of the list.
  auto owned = owned_.find(type);
  // The first append put the type into owned_ or overlays_, so the second lookup cannot miss.
  TypeBucket& bucket = owned != owned_.end() ? owned->second : overlays_.find(type)->second;
  NodeList* top = bucket.levels.back().get_mut_if_unique();
  TESSEL_CHECK(top != nullptr, "an append leaves a private top level");
  const std::size_t at = top->size();
  // For first = 7 and count = 4 the append stored 7, the list grows by 3, and iota fills in 8, 9
  // and 10. The ascending flag needs no update, since append compared 7 with the old last node and
  // the rest rise by one.
  top->resize(at + count - 1);
  std::iota(top->begin() + static_cast<std::ptrdiff_t>(at), top->end(), first + 1);
  return ok();
}

Result<TypeBucket*> TypeIndex::flattened(std::string_view type) {
  touch();
  // When nothing was materialized, a hidden type must leave removed_ before it gets an owned
  // bucket. For owned or unknown types the erase does nothing.
  if (!materialize(type)) removed_.erase(type);
  auto it = owned_.find(type);
  if (it == owned_.end()) it = owned_.emplace(std::string(type), TypeBucket{}).first;
  TESSEL_TRY(flatten_type_bucket(it->second));
  // The pointer leads into a flat hash map, so it is good only until an insertion makes owned_
  // rehash.
  return &it->second;
}

Result<NodeList*> TypeIndex::bucket_mut(std::string_view type) {
  TypeBucket* bucket = TESSEL_TRY(flattened(type));
  // The caller may write any order through the pointer, so the flag is given up in advance.
  bucket->ascending = false;
  return flatten_type_bucket(*bucket);
}

Result<void> TypeIndex::remove_node(std::string_view type, NodeIndex node) {
  touch();
  auto it = owned_.find(type);
  if (it == owned_.end()) {
    // Trying the overlay's top level first spares a copy of the whole mapped list when the node
    // was appended recently.
    if (auto overlay = overlays_.find(type); overlay != overlays_.end())
      if (remove_from_top_level(overlay->second, node)) {
        // Without its empty overlay the type reads as plain Mapped again.
        if (overlay->second.size() == 0) overlays_.erase(overlay);
        return ok();
      }
    if (!materialize(type)) return ok();
    it = owned_.find(type);
  }
  if (remove_from_top_level(it->second, node)) return ok();
  NodeList* list = TESSEL_TRY(flatten_type_bucket(it->second));
  erase_all(*list, node);
  return ok();
}

Result<void> TypeIndex::truncate(std::string_view type, std::size_t length) {
  // The mapped list is copied only when there is something to cut off.
  if (std::optional<NodeSlice> slice = nodes_of_type(type); !owned_.contains(type) && slice && slice->size() > length)
    materialize(type);
  auto it = owned_.find(type);
  if (it == owned_.end() || it->second.size() <= length) return ok();
  // The stamp changes only after the early return, so a call that cuts nothing leaves it alone.
  touch();
  NodeList* list = TESSEL_TRY(flatten_type_bucket(it->second));
  list->resize(length);
  return ok();
}

Result<std::optional<std::vector<std::pair<std::size_t, NodeIndex>>>> TypeIndex::locate_nodes(
    std::string_view type, std::span<const NodeIndex> nodes) {
  using Pairs = std::vector<std::pair<std::size_t, NodeIndex>>;
  const std::size_t k = nodes.size();
  if (k == 0) return std::optional<Pairs>(Pairs{});
  // Without this test, flattened would create an empty bucket for an unknown type.
  if (!has_node_type(type)) return std::optional<Pairs>();
  const NodeList& list = *TESSEL_TRY(flattened(type))->levels.front();
  Pairs found;
  found.reserve(k);
  absl::flat_hash_set<NodeIndex> missing;
  for (NodeIndex n : nodes) {
    if (list.empty()) {
      missing.insert(n);
      continue;
    }
    // The list may be out of order, in which case the search can miss a node. The comparison by
    // value keeps it from reporting a wrong position.
    auto pos = std::lower_bound(list.begin(), list.end(), n);
    if (pos != list.end() && *pos == n) {
      found.emplace_back(static_cast<std::size_t>(pos - list.begin()), n);
    } else {
      missing.insert(n);
    }
  }
  if (!missing.empty()) {
    // Nodes appended out of order sit near the end: scan the tail for them.
    const std::size_t window = 2 * k + 64;
    // Asking for 10 nodes gives a window of 84, so a list of 1000 is scanned from position 916.
    const std::size_t start = list.size() > window ? list.size() - window : 0;
    for (std::size_t p = start; p < list.size() && !missing.empty(); ++p) {
      if (missing.erase(list[p]) > 0) found.emplace_back(p, list[p]);
    }
  }
  // A node asked for twice and missed by the search sits in the set once, so found comes out short
  // here. One found twice by the search shows up below as two equal positions.
  if (found.size() != k) return std::optional<Pairs>();
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].first == found[i - 1].first) return std::optional<Pairs>();
  }
  return std::optional<Pairs>(std::move(found));
}

Result<void> TypeIndex::remove_positions(std::string_view type, std::span<const std::size_t> positions) {
  touch();
  if (positions.empty()) return ok();
  auto it = owned_.find(type);
  if (it == owned_.end()) return ok();
  NodeList& list = *TESSEL_TRY(flatten_type_bucket(it->second));
  // Positions ascend, so checking the last one bounds them all.
  if (positions.back() >= list.size()) return ok();
  // Moves each run between two removed positions down over the gaps, in one pass. From 10, 11, 12,
  // 13, 14 with positions 1 and 3, 12 goes to slot 1 and 14 to slot 2, and the cut at 3 leaves 10,
  // 12, 14.
  std::size_t write = positions.front();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t run_end = i + 1 < positions.size() ? positions[i + 1] : list.size();
    for (std::size_t r = positions[i] + 1; r < run_end; ++r) list[write++] = list[r];
  }
  list.resize(write);
  return ok();
}

namespace {

// Merges the bucket's levels from its first private one up into one.
void compact_bucket_levels(TypeBucket& bucket) {
  auto& levels = bucket.levels;
  // This also keeps levels.size() - 1 below from wrapping on an empty bucket.
  if (levels.size() < 2) return;
  std::size_t first = levels.size();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].is_unique()) {
      first = i;
      break;
    }
  }
  if (first >= levels.size() - 1) return;  // none private, or only the top
  // The level was just found uniquely owned, so its vector is taken over.
  NodeList merged = std::move(levels[first].make_mut());
  // Levels above the first private one are copied in even when shared, and their other holders
  // keep them. Those below stay shared, as merging them would duplicate their nodes.
  for (std::size_t i = first + 1; i < levels.size(); ++i) {
    merged.insert(merged.end(), levels[i]->begin(), levels[i]->end());
  }
  levels.resize(first);
  levels.push_back(make_cow<NodeList>(std::move(merged)));
}

}  // namespace

// No new stamp is drawn, because the lists read the same before and after.
void TypeIndex::compact_levels() {
  for (NameMap<TypeBucket>* buckets : {&owned_, &overlays_})
    for (auto& [name, bucket] : *buckets) compact_bucket_levels(bucket);
}

void TypeIndex::replace_all(NameMap<NodeList> lists) {
  touch();
  NameMap<TypeBucket> owned;
  owned.reserve(lists.size());
  for (auto& [name, nodes] : lists) {
    TypeBucket bucket;
    bucket.ascending = list_ascends(nodes);
    bucket.levels.push_back(make_cow<NodeList>(std::move(nodes)));
    owned.emplace(name, std::move(bucket));
  }
  owned_ = std::move(owned);
  overlays_.clear();
  removed_.clear();
  mapped_.reset();
}

void TypeIndex::clear() {
  owned_.clear();
  overlays_.clear();
  // The mapping cannot be edited, so each of its names is hidden instead.
  if (mapped_ != nullptr)
    for (const auto& [name, entry] : mapped_->directory) removed_.insert(name);
  touch();
}

std::optional<NodeList> TypeIndex::remove_type(std::string_view type) {
  touch();
  overlays_.erase(type);
  if (mapped_ != nullptr && mapped_->find(type) != nullptr) removed_.insert(std::string(type));
  auto it = owned_.find(type);
  if (it == owned_.end()) return std::nullopt;
  TypeBucket bucket = std::move(it->second);
  owned_.erase(it);
  // Flattening first makes the level private, so the vector can be moved out without emptying a
  // level that a copy of the index still reads.
  flatten_levels(bucket);
  if (bucket.levels.empty()) return NodeList{};
  if (NodeList* list = bucket.levels.front().get_mut_if_unique()) return std::move(*list);
  return bucket.to_vector();
}

}  // namespace tessel::indexes
