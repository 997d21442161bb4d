// Edge group capture and its digest.
//
// Digest byte stream (SHA-256 over it); integers are 8 bytes little-endian,
// a text is its byte length (8 bytes LE) then its UTF-8 bytes:
//   "tessel-edge-embedding-group-v1" and one zero byte;
//   edge count; per edge: property count, then per property in ascending
//     name order the name and the value's compact binary form as a text;
//   store count (stores in strictly ascending column-name order); per store:
//     column name, entry count, per entry: byte 0 (no vector), or byte 1,
//     component count, components as 4-byte IEEE-754 LE patterns, then byte 1
//     and the stamp, or byte 0.
#include "graph/storage/recording/wal_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "datatypes/value_binary.h"

namespace tessel::storage {
namespace {

constexpr std::string_view kDigestTag = "tessel-edge-embedding-group-v1";
constexpr std::string_view kEmbSuffix = "_emb";

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void bytes(const void* p, std::size_t n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  void byte(std::uint8_t b) { bytes(&b, 1); }
  void u64(std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(le, 8);
  }
  void text(std::string_view t) {
    u64(t.size());
    bytes(t.data(), t.size());
  }
  std::optional<std::array<std::uint8_t, 32>> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

int compare_ids(const Value& a, const Value& b) {
  auto c = compare_values(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A stored id in the form the log names it by: a UniqueId, or a Float64
// without fraction inside the 64-bit range, becomes the equal Int64.
Value normalized_id(Value v) {
  if (const auto* u = std::get_if<UniqueId>(&v.data())) return Value(static_cast<std::int64_t>(u->value));
  if (const double* d = v.as_float()) {
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0 && std::trunc(*d) == *d)
      return Value(static_cast<std::int64_t>(*d));
  }
  return v;
}

std::optional<NodeIndex> resolve_endpoint(const CaptureContext& ctx, const GraphBackend& backend, InternedKey type,
                                          const Value& id, NodeIndex hint) {
  NodeIndex n = hint;
  if (auto it = ctx.node_keys.find({type, id}); it != ctx.node_keys.end()) {
    if (!it->second) return std::nullopt;
    n = *it->second;
  }
  auto stored_type = backend_node_type(backend, n);
  auto stored_id = backend_node_id(backend, n);
  if (!stored_type || *stored_type != type || !stored_id) return std::nullopt;
  if (!value_equals(normalized_id(std::move(*stored_id)), id)) return std::nullopt;
  return n;
}

Result<PropertyPairs> named(const std::vector<KeyValue>& props, const StringInterner& interner) {
  PropertyPairs out;
  out.reserve(props.size());
  for (const auto& [k, v] : props) out.emplace_back(std::string(TESSEL_TRY(resolve_key(interner, k))), v);
  return out;
}

bool same_entry(const EmbeddingEntry& a, const EmbeddingEntry& b) {
  if (!a || !b) return !a && !b;
  if (a->values.size() != b->values.size() || a->stamp != b->stamp) return false;
  for (std::size_t i = 0; i < a->values.size(); ++i)
    if (!(a->values[i] == b->values[i])) return false;  // NaN differs from everything
  return true;
}

EmbeddingChange set_or_removed(const EmbeddingEntry& current) {
  if (current) return EmbeddingChange{EmbeddingChange::Kind::Set, *current};
  return EmbeddingChange{EmbeddingChange::Kind::Removed, {}};
}

}  // namespace

bool EdgeGroupKeyLess::operator()(const EdgeGroupKey& a, const EdgeGroupKey& b) const {
  if (a.source_type != b.source_type) return a.source_type < b.source_type;
  if (int c = compare_ids(a.source_id, b.source_id); c != 0) return c < 0;
  if (a.connection_type != b.connection_type) return a.connection_type < b.connection_type;
  if (a.target_type != b.target_type) return a.target_type < b.target_type;
  return compare_ids(a.target_id, b.target_id) < 0;
}

bool NodeKeyLess::operator()(const std::pair<InternedKey, Value>& a, const std::pair<InternedKey, Value>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return compare_ids(a.second, b.second) < 0;
}

EmbeddingEntry RelEmbeddingStore::entry(EdgeIndex e) const {
  auto it = vectors.find(e);
  if (it == vectors.end()) return std::nullopt;
  return it->second;
}

MessageOr<std::array<std::uint8_t, 32>> edge_group_digest(std::span<const PropertyPairs> edges,
                                                          std::span<const StoreEntries> stores) {
  Sha256 h;
  h.bytes(kDigestTag.data(), kDigestTag.size());
  h.byte(0);
  h.u64(edges.size());
  std::vector<std::uint8_t> encoded;
  for (const PropertyPairs& edge : edges) {
    std::vector<const std::pair<std::string, Value>*> sorted;
    sorted.reserve(edge.size());
    for (const auto& p : edge) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    h.u64(sorted.size());
    for (const auto* p : sorted) {
      encoded.clear();
      encode_value_binary(p->second, encoded);
      if (encoded.size() > std::numeric_limits<std::uint32_t>::max())
        return fail_text(fmt::format("cannot digest relationship property '{}': {}", p->first,
                                     "the encoded value is longer than 4294967295 bytes"));
      h.text(p->first);
      h.u64(encoded.size());
      h.bytes(encoded.data(), encoded.size());
    }
  }
  h.u64(stores.size());
  for (std::size_t i = 1; i < stores.size(); ++i)
    if (!(stores[i - 1].first < stores[i].first))
      return fail_text("borrowed relationship embedding stores are not canonical");
  for (const auto& [column, entries] : stores) {
    h.text(column);
    h.u64(entries.size());
    for (const EmbeddingEntry& e : entries) {
      if (!e) {
        h.byte(0);
        continue;
      }
      h.byte(1);
      h.u64(e->values.size());
      for (float f : e->values) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                              static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        h.bytes(le, 4);
      }
      if (e->stamp) {
        h.byte(1);
        h.u64(*e->stamp);
      } else {
        h.byte(0);
      }
    }
  }
  auto out = h.finish();
  if (!out) return fail_text("SHA-256 is not available");
  return *out;
}

Result<void> capture_edge_group(std::vector<GroupRecord>& sink, const EdgeGroupKey& key, const CaptureContext& context,
                                const GraphBackend& backend, const StringInterner& interner,
                                std::span<const RelEmbeddingStore> stores) {
  auto image_it = context.edge_groups.find(key);
  TESSEL_CHECK(image_it != context.edge_groups.end(), "a captured edge group is in the capture context");
  const EdgeGroupImage& image = image_it->second;

  // The group's edges as they are now.
  std::vector<EdgeIndex> current;
  std::vector<PropertyPairs> current_props;
  auto source = resolve_endpoint(context, backend, key.source_type, key.source_id, image.source_hint);
  auto target = resolve_endpoint(context, backend, key.target_type, key.target_id, image.target_hint);
  if (source && target) {
    const HeapGraph& g = backend.heap().graph;
    for (EdgeIndex e = g.first_out(*source); e != kNoIndex; e = g.next_out(e)) {
      const EdgeRecord* rec = g.edge(e);
      if (rec != nullptr && rec->connection_type == key.connection_type && g.endpoints(e)->second == *target)
        current.push_back(e);
    }
    std::sort(current.begin(), current.end());
    for (EdgeIndex e : current) current_props.push_back(TESSEL_TRY(named(g.edge(e)->properties, interner)));
  }
  GroupNames names{std::string(TESSEL_TRY(resolve_key(interner, key.connection_type))),
                   std::string(TESSEL_TRY(resolve_key(interner, key.source_type))), key.source_id,
                   std::string(TESSEL_TRY(resolve_key(interner, key.target_type))), key.target_id};
  sink.push_back(EdgeGroupState{names, current_props});

  // The group's relationship embedding stores, by column name.
  std::vector<std::pair<std::string, const RelEmbeddingStore*>> group_stores;
  for (const RelEmbeddingStore& s : stores) {
    if (s.connection_type != names.connection_type) continue;
    TESSEL_CHECK(s.column_key.size() >= kEmbSuffix.size() && s.column_key.ends_with(kEmbSuffix),
                 "edge embedding keys are canonical");
    group_stores.emplace_back(s.column_key.substr(0, s.column_key.size() - kEmbSuffix.size()), &s);
  }
  std::sort(group_stores.begin(), group_stores.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool flagged = context.embedding_types.contains(names.connection_type);
  if (group_stores.empty() && !flagged) return ok();
  if (group_stores.empty()) {
    sink.push_back(EdgeGroupEmbeddings{names, current.size(), {}});
    return ok();
  }

  auto snap_it = context.snapshots.find(key);
  const EmbeddingSnapshot* snapshot = snap_it == context.snapshots.end() ? nullptr : &snap_it->second;
  bool full = image.edges.size() != current.size() || context.embedding_touched.contains(key) ||
              (flagged && snapshot == nullptr);
  for (std::size_t i = 0; !full && i < current.size(); ++i) full = image.edges[i].first != current[i];

  std::vector<StoreEntries> after;
  for (const auto& [column, store] : group_stores) {
    StoreEntries entries{column, {}};
    for (EdgeIndex e : current) entries.second.push_back(store->entry(e));
    after.push_back(std::move(entries));
  }
  if (full) {
    sink.push_back(EdgeGroupEmbeddings{names, current.size(), std::move(after)});
    return ok();
  }

  // Delta against the snapshot taken when the group was first touched.
  absl::flat_hash_map<std::pair<std::string, EdgeIndex>, const EmbeddingEntry*> snap_entries;
  auto covers = [&](const std::string& column) {
    return snapshot == nullptr ||
           std::find(snapshot->columns.begin(), snapshot->columns.end(), column) != snapshot->columns.end();
  };
  if (snapshot != nullptr)
    for (const auto& [column, e, entry] : snapshot->entries) snap_entries.emplace(std::pair{column, e}, &entry);
  auto snap_entry = [&](const std::string& column, EdgeIndex e) -> const EmbeddingEntry* {
    auto it = snap_entries.find(std::pair{column, e});
    return it == snap_entries.end() ? nullptr : it->second;
  };

  std::vector<PropertyPairs> before_props;
  for (const auto& [e, props] : image.edges) before_props.push_back(TESSEL_TRY(named(props, interner)));
  std::vector<StoreEntries> before;
  EdgeGroupEmbeddingDelta delta{names, {}, {}, {}, {}, {}};
  for (std::size_t s = 0; s < group_stores.size(); ++s) {
    const std::string& column = group_stores[s].first;
    delta.current_columns.push_back(column);
    if (!covers(column)) continue;
    delta.before_columns.push_back(column);
    StoreEntries entries{column, {}};
    for (std::size_t i = 0; i < current.size(); ++i) {
      const EmbeddingEntry* old = snap_entry(column, current[i]);
      entries.second.push_back(old != nullptr ? *old : after[s].second[i]);
    }
    before.push_back(std::move(entries));
  }
  auto digest_before = edge_group_digest(before_props, before);
  auto digest_after = edge_group_digest(current_props, after);
  TESSEL_CHECK(digest_before.ok() && digest_after.ok(), "captured values are encodable");
  delta.digest_before = *digest_before;
  delta.digest_after = *digest_after;

  for (std::size_t i = 0; i < current.size(); ++i) {
    EdgeEmbeddingChanges item{static_cast<std::uint32_t>(i), {}};
    for (std::size_t s = 0; s < group_stores.size(); ++s) {
      const std::string& column = group_stores[s].first;
      const EmbeddingEntry& now = after[s].second[i];
      EmbeddingChange change;
      if (snapshot == nullptr) {
        change.kind = EmbeddingChange::Kind::Unchanged;
      } else if (const EmbeddingEntry* old = snap_entry(column, current[i])) {
        if (same_entry(*old, now))
          change.kind = EmbeddingChange::Kind::Unchanged;
        else
          change = set_or_removed(now);
      } else if (covers(column)) {
        change.kind = EmbeddingChange::Kind::Unchanged;
      } else {
        change = set_or_removed(now);
      }
      item.changes.push_back(std::move(change));
    }
    delta.edges.push_back(std::move(item));
  }
  sink.push_back(std::move(delta));
  return ok();
}

}  // namespace tessel::storage
