// Persisted property index bundles: four flat files that map each indexed
// key (a UTF-8 string) to the node slots carrying it, sorted by (key bytes,
// node slot) so that exact and prefix lookups are binary searches over
// read-only maps.
//
// X_meta.bin     "TQPIDX2\0", kind, 7 zero bytes, count u64, key bytes u64,
//                node type length u32, property length u32, the two names
// X_keys.bin     the keys back to back
// X_offsets.bin  count + 1 u64 offsets into the keys file
// X_ids.bin      count u32 node slots
//
// X is "property_index_v2_" (one node type) or "global_index_v2_" (every
// node type) followed by the SHA-256 of the identity in hex. The older
// naming ("property_index_<type>_<property>", a 16-byte meta) is still read,
// never written. A bundle is written under temporary names and renamed into
// place, the meta last, so a loaded bundle keeps its mapped files whatever
// later happens in the directory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::disk {

inline constexpr std::string_view kTypedBundlePrefix = "property_index_v2_";
inline constexpr std::string_view kGlobalBundlePrefix = "global_index_v2_";
inline constexpr std::string_view kBundleMetaSuffix = "_meta.bin";
inline constexpr std::uint64_t kMaxBundleMetaBytes = 1048576;

// What a bundle indexes: one property of one node type, or (global) one
// property over every node type.
struct IndexIdentity {
  bool global = false;
  std::string node_type;  // empty for a global identity
  std::string property;

  static IndexIdentity typed(std::string_view type, std::string_view property) {
    return {false, std::string(type), std::string(property)};
  }
  static IndexIdentity global_of(std::string_view property) { return {true, {}, std::string(property)}; }
  friend bool operator==(const IndexIdentity&, const IndexIdentity&) = default;
};

struct BundlePaths {
  std::string meta, keys, offsets, ids;
};

// "invalid property index: " + what, as an invalid-data I/O error.
GraphError invalid_index_error(std::string_view what);

// prefix + 64 lowercase hex digits of the identity's SHA-256.
Result<std::string> bundle_base_name(std::string_view prefix, const IndexIdentity& identity);
BundlePaths bundle_member_paths(std::string_view dir, std::string_view base);
Result<BundlePaths> typed_bundle_paths(std::string_view dir, std::string_view type, std::string_view property);
Result<BundlePaths> global_bundle_paths(std::string_view dir, std::string_view property);

// Every character outside A-Z, a-z, 0-9 and '-' becomes one '_'.
std::string sanitize_name_part(std::string_view name);
BundlePaths legacy_typed_bundle_paths(std::string_view dir, std::string_view type, std::string_view property);
BundlePaths legacy_global_bundle_paths(std::string_view dir, std::string_view property);
// The four v2 member paths, then the four legacy ones.
Result<std::array<std::string, 8>> typed_bundle_candidate_paths(std::string_view dir, std::string_view type,
                                                                std::string_view property);

// (key a, id a) sorts at or before (key b, id b): key bytes unsigned, a
// proper prefix first, then the ids.
bool key_id_pair_le(std::string_view key_a, std::uint32_t id_a, std::string_view key_b, std::uint32_t id_b);

struct BundleMeta {
  IndexIdentity identity;
  std::uint64_t count = 0;
  std::uint64_t key_bytes = 0;
};

Result<BundleMeta> read_bundle_meta(const std::string& path);
Result<void> check_bundle_identity(const BundleMeta& meta, const IndexIdentity& expected);

// A loaded bundle: immutable, shared by every cache and lookup holding it.
class PropertyIndexV2 {
 public:
  PropertyIndexV2(std::shared_ptr<const indexes::MappedFile> keys, std::shared_ptr<const indexes::MappedFile> offsets,
                  std::shared_ptr<const indexes::MappedFile> ids, std::uint64_t count, std::uint64_t key_bytes);

  std::uint64_t count() const { return count_; }
  // REQUIRES: i < count().
  std::string_view key_at(std::uint64_t i) const;
  std::uint32_t id_at(std::uint64_t i) const;
  // The node slots whose key equals `key`, ascending.
  std::vector<std::uint32_t> lookup_equal(std::string_view key) const;
  // Up to `limit` node slots whose key starts with `prefix`, by key then slot.
  std::vector<std::uint32_t> lookup_prefix(std::string_view prefix, std::uint64_t limit) const;

 private:
  std::uint64_t lower_bound(std::string_view probe) const;
  std::uint64_t offset_at(std::uint64_t i) const;

  std::shared_ptr<const indexes::MappedFile> keys_, offsets_, ids_;
  std::uint64_t count_ = 0, key_bytes_ = 0;
};

using SharedBundle = std::shared_ptr<const PropertyIndexV2>;
// Absent (a member missing) is none; a bundle that is there but unreadable
// or inconsistent is an error.
using OpenedBundle = std::optional<SharedBundle>;

// Writes the bundle of `entries` (any order; consumed) and opens it again.
Result<SharedBundle> write_property_index(const BundlePaths& paths,
                                          std::vector<std::pair<std::string, std::uint32_t>> entries,
                                          const IndexIdentity& identity);

// Hands over the next entry of a bundle, or false at the end. The key stays
// valid until the next call.
using SortedBundleEntries = absl::FunctionRef<Result<bool>(std::string_view& key, std::uint32_t& node)>;

// Writes the bundle of entries handed over by (key bytes, node slot)
// ascending without duplicates, streaming its members through buffers, and
// opens it again.
Result<SharedBundle> write_sorted_property_index(const BundlePaths& paths, SortedBundleEntries next,
                                                 const IndexIdentity& identity);

// With an expected identity the v2 layout is required; without one the
// legacy layout is read.
Result<OpenedBundle> open_property_index(const BundlePaths& paths, const IndexIdentity* expected);
// The v2 bundle of the typed identity, else (only when that is absent) the
// legacy one.
Result<OpenedBundle> open_typed_property_index(std::string_view dir, std::string_view type, std::string_view property);
Result<OpenedBundle> open_global_property_index(std::string_view dir, std::string_view property);

// The (node type, property) of every typed v2 meta in the directory, sorted;
// each meta must decode and sit under its own digest name.
Result<std::vector<std::pair<std::string, std::string>>> list_typed_bundles(const std::string& dir);
// The property of every global v2 meta in the directory, sorted, each once;
// the digest in the name is not checked here.
Result<std::vector<std::string>> list_global_bundles(const std::string& dir);

}  // namespace tessel::disk
