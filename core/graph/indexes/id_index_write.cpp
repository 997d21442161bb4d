#include "graph/indexes/id_index_write.h"
#include "datatypes/byte_order.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::indexes {
namespace {

// (key, present, node) changes over an Int64 or Integer payload, merged
// into a new payload: Integer when the payload is and every change is a
// uniqueid id, else Int64 (uniqueid ids taken as the same numbers, as the
// column file widens them).
MessageOr<std::optional<PreparedIdEntry>> merge_over_payload(const PublishedView& view, InternedKey type_key,
                                                             std::optional<std::size_t> node_count,
                                                             std::string_view type) {
  using Out = std::optional<PreparedIdEntry>;
  std::vector<std::tuple<std::int64_t, bool, NodeIndex>> changes;
  bool all_unique = true;
  view.layer.for_each([&](const Value& k, NodeIndex n) {
    all_unique = all_unique && k.tag() == ValueTag::UniqueId;
    changes.emplace_back(*id_integer_form(k), n != kTombstone, n);
  });
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  const bool integer_base = view.entry.kind == IdPayloadKind::Integer;
  const std::size_t key_bytes = integer_base ? 4 : 8;
  std::span<const std::uint8_t> keys, nodes;
  if (integer_base) {
    const MappedIdEntry& e = view.entry;
    const std::uint64_t size = view.file->map->size();
    if (e.payload_offset <= size && e.payload_len <= size - e.payload_offset && e.payload_len >= 4ull * e.count) {
      // The merge reads every key and node: their blocks are checked first.
      view.file->map->ensure(e.payload_offset, e.payload_len);
      const std::span<const std::uint8_t> payload = view.file->map->bytes().subspan(e.payload_offset, e.payload_len);
      keys = payload.subspan(0, 4ull * e.count);
      nodes = payload.subspan(4ull * e.count);
    }
  } else if (auto arrays = mapped_int64_arrays(*view.file, *view.type)) {
    std::tie(keys, nodes) = *arrays;
  }
  const std::size_t mapped_count = std::min<std::size_t>(keys.size() / key_bytes, nodes.size() / 4);
  auto key_at = [&](std::size_t i) {
    return integer_base ? std::int64_t{read_le32(keys.data() + 4 * i)}
                        : static_cast<std::int64_t>(read_le64(keys.data() + 8 * i));
  };
  // Asked for keys in ascending order: each search starts where the one
  // before ended and gallops from there, so that changes that all lie past
  // the mapped keys (new nodes' ids) cost one search, not one each.
  std::size_t searched_from = 0;
  auto in_mapped = [&](std::int64_t k) {
    std::size_t lo = searched_from, hi = searched_from;
    for (std::size_t step = 1; hi < mapped_count && key_at(hi) < k; step *= 2) {
      lo = hi + 1;
      hi = std::min(mapped_count, hi + step);
    }
    hi = std::min(hi, mapped_count);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (key_at(mid) < k)
        lo = mid + 1;
      else
        hi = mid;
    }
    searched_from = lo;
    return lo < mapped_count && key_at(lo) == k;
  };
  std::int64_t merged = static_cast<std::int64_t>(mapped_count);
  for (const auto& [k, present, n] : changes) merged += 1 - (in_mapped(k) ? 1 : 0) - (present ? 0 : 1);
  if (merged < 0) return fail_text(fmt::format("id index for type '{}' merged to a negative size", type));
  if (node_count && static_cast<std::size_t>(merged) < *node_count) return Out{};
  // Written by merging the mapped arrays with the changes as the file is
  // written: the type's ids are never gathered in memory.
  auto merge = std::make_shared<PreparedIdEntry::Merge>();
  merge->file = view.file;
  merge->keys = keys;
  merge->nodes = nodes;
  merge->key_bytes = key_bytes;
  merge->changes = std::move(changes);
  const IdPayloadKind kind = integer_base && all_unique ? IdPayloadKind::Integer : IdPayloadKind::Int64;
  PreparedIdEntry e{type_key, kind, static_cast<std::uint32_t>(merged), {}, {}, std::move(merge)};
  return Out{std::move(e)};
}

}  // namespace

MessageOr<void> write_id_indices(const std::string& dir, const IdIndex& index, const TypeIndex& types,
                                 const StringInterner& interner) {
  const MappedIdIndex* mapped = index.mapped().get();
  return index.with_entries([&](const NameMap<IdIndexEntry>& entries) -> MessageOr<void> {
    std::vector<std::string> names;
    for (const auto& [name, e] : entries) names.push_back(name);
    if (mapped != nullptr)
      for (const auto& [name, e] : mapped->directory)
        if (!entries.contains(name) && !index.is_removed(name)) names.push_back(name);

    std::vector<PreparedIdEntry> prepared;
    for (const std::string& name : names) {
      const InternedKey key = name_key(name);
      auto it = entries.find(name);
      const std::string* known = interner.find(key);
      if (known == nullptr || *known != name) {
        const std::uint64_t held =
            it != entries.end() ? entry_id_count(it->second) : mapped_id_count(*mapped, name).value_or(0);
        if (held > 0)
          return fail_text(fmt::format(
              "id index for type '{}' holds ids but the type name is not in the graph's interner; refusing to write "
              "an id_indices.bin that cannot be read back",
              name));
        continue;
      }
      std::optional<std::size_t> node_count;
      if (auto slice = types.nodes_of_type(name)) node_count = slice->size();

      if (it == entries.end()) {
        const MappedIdEntry& m = *mapped->entry(name);
        if (node_count && mapped_id_count(*mapped, name).value_or(0) < *node_count) continue;
        const std::uint64_t size = mapped->map->size();
        if (m.payload_offset > size || m.payload_len > size - m.payload_offset) continue;
        // Copied as they lie: checked first, so that damaged bytes are not
        // written into the new generation as sound.
        mapped->map->ensure(m.payload_offset, m.payload_len);
        prepared.push_back(
            PreparedIdEntry{key, m.kind, m.count, {}, mapped->map->bytes().subspan(m.payload_offset, m.payload_len)});
        continue;
      }
      const IdIndexEntry& entry = it->second;
      std::optional<PublishedView> view = published_view(entry);
      if (view && view->entry.kind == IdPayloadKind::General)
        return fail_text(fmt::format("id index for type '{}' layers over a non-Int64 entry", name));
      // Changes of integer ids (int64 or uniqueid) merge into the payload.
      bool integers = true;
      if (view)
        view->layer.for_each([&](const Value& k, NodeIndex) {
          integers = integers && (k.tag() == ValueTag::Int64 || k.tag() == ValueTag::UniqueId);
        });
      // An owned map is read where it lies, never copied.
      std::optional<IdMap> flattened;
      if (!(view && integers) && !entry.is_owned()) flattened = flatten_entry(entry);
      MessageOr<std::optional<PreparedIdEntry>> one =
          view && integers
              ? merge_over_payload(*view, key, node_count, name)
              : prepare_owned_id_entry(flattened ? *flattened : std::get<IdMap>(entry.form), key, node_count);
      if (!one.ok()) return std::move(one).failure();
      if (*one) prepared.push_back(std::move(**one));
    }
    return write_prepared_id_index_file(dir, std::move(prepared));
  });
}

namespace {

// Removes the file and its directory when a scratch build ends, however it ends.
struct ScratchFileGuard {
  std::string dir, path;
  ~ScratchFileGuard() {
    if (!path.empty()) (void)platform::file_system().unlink(path);
    if (!dir.empty()) (void)platform::file_system().rmdir(dir);
  }
};

// Little-endian output through one 1 MiB buffer.
class BufferedOut {
 public:
  explicit BufferedOut(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  Result<void> put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return buffer_.size() >= kBuffer ? drain() : ok();
  }
  Result<void> put_bytes(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
      const std::size_t n = std::min(size, kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
      if (buffer_.size() >= kBuffer) TESSEL_TRY(drain());
    }
    return ok();
  }
  Result<void> drain() {
    if (buffer_.empty()) return ok();
    TESSEL_TRY(platform::file_system().write_all(fd_, buffer_.data(), buffer_.size()));
    buffer_.clear();
    return ok();
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// A type's payload order: positions into its lists, by id (stable); none
// when an id repeats.
template <class K>
std::optional<std::vector<std::uint32_t>> sorted_order(std::span<const K> ids) {
  std::vector<std::uint32_t> order;
  bool ascending = true;
  for (std::size_t i = 1; i < ids.size() && ascending; ++i) ascending = ids[i - 1] < ids[i];
  if (ascending) return order;  // empty: the lists as they are
  order.resize(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (ids[order[i - 1]] == ids[order[i]]) return std::nullopt;
  return order;
}

}  // namespace

Result<SharedMappedIdIndex> write_scratch_id_index(const std::vector<ListedIds>& types, const StringInterner& interner,
                                                   const std::string& temp_base) {
  // A type whose ids do not ascend is written in the order of its ids: that
  // order (4 bytes a node) is held for one type at a time, made once to
  // find whether its ids repeat and again as the type is written.
  struct Planned {
    const ListedIds* type;
    InternedKey key;
    bool reordered;
  };
  auto order_of = [](const ListedIds& t) { return t.unique.empty() ? sorted_order(t.ids) : sorted_order(t.unique); };
  std::vector<Planned> planned;
  for (const ListedIds& t : types) {
    const std::size_t count = t.unique.empty() ? t.ids.size() : t.unique.size();
    if (count != t.nodes.size() || (!t.unique.empty() && !t.ids.empty()) || count > 0xFFFFFFFFull)
      return GraphError::internal(fmt::format("the ids of type '{}' do not pair with its nodes", t.type), TESSEL_HERE);
    if (count == 0) continue;
    std::optional<std::vector<std::uint32_t>> order = order_of(t);
    if (!order) continue;
    planned.push_back(Planned{&t, name_key(t.type), !order->empty()});
  }
  std::sort(planned.begin(), planned.end(),
            [](const Planned& a, const Planned& b) { return a.key.value < b.key.value; });

  ScratchFileGuard guard;
  guard.dir = TESSEL_TRY(storage::make_private_dir(temp_base, "tessel_ids_"));
  guard.path = platform::path_join(guard.dir, kIdIndexFileName);
  platform::File file = TESSEL_TRY(platform::with_io_context(
      platform::File::open(guard.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "creating",
      guard.path));
  BufferedOut out(file.fd());
  auto write_all = [&]() -> Result<void> {
    TESSEL_TRY(out.put_bytes(kIdIndexMagic.data(), kIdIndexMagic.size()));
    TESSEL_TRY(out.put(kIdIndexVersion, 4));
    TESSEL_TRY(out.put(planned.size(), 4));
    TESSEL_TRY(out.put(kIdIndexHeaderBytes, 8));
    std::uint64_t at = kIdIndexHeaderBytes + kIdIndexRecordBytes * planned.size();
    TESSEL_TRY(out.put(at, 8));
    for (const Planned& p : planned) {
      const bool unique = !p.type->unique.empty();
      const std::uint64_t n = p.type->nodes.size(), width = unique ? 8 : 12;
      TESSEL_TRY(out.put(p.key.value, 8));
      TESSEL_TRY(out.put(static_cast<std::uint8_t>(unique ? IdPayloadKind::Integer : IdPayloadKind::Int64), 1));
      TESSEL_TRY(out.put(0, 7));
      TESSEL_TRY(out.put(n, 8));
      TESSEL_TRY(out.put(at, 8));
      TESSEL_TRY(out.put(width * n, 8));
      TESSEL_TRY(out.put(0, 8));
      at += width * n;
    }
    for (const Planned& p : planned) {
      const ListedIds& t = *p.type;
      const bool unique = !t.unique.empty();
      std::vector<std::uint32_t> order;
      if (p.reordered) order = *order_of(t);
      if (order.empty() && std::endian::native == std::endian::little) {
        // Already ascending: the lists go out as they lie.
        if (unique)
          TESSEL_TRY(out.put_bytes(t.unique.data(), t.unique.size_bytes()));
        else
          TESSEL_TRY(out.put_bytes(t.ids.data(), t.ids.size_bytes()));
        TESSEL_TRY(out.put_bytes(t.nodes.data(), t.nodes.size_bytes()));
        continue;
      }
      const std::size_t n = t.nodes.size();
      auto pick = [&order](std::size_t i) { return order.empty() ? i : std::size_t{order[i]}; };
      for (std::size_t i = 0; i < n; ++i)
        TESSEL_TRY(unique ? out.put(t.unique[pick(i)], 4) : out.put(static_cast<std::uint64_t>(t.ids[pick(i)]), 8));
      for (std::size_t i = 0; i < n; ++i) TESSEL_TRY(out.put(t.nodes[pick(i)], 4));
    }
    return out.drain();
  };
  TESSEL_TRY(platform::with_io_context(write_all(), "writing", guard.path));
  TESSEL_TRY(platform::with_io_context(file.close(), "writing", guard.path));

  auto loaded = TESSEL_TRY(load_id_indices(guard.dir, interner));
  if (!loaded || (*loaded)->directory.size() != planned.size())
    return GraphError::internal("the sorted ids of a scratch id index did not read back", TESSEL_HERE);
  return std::move(*loaded);
}

}  // namespace tessel::indexes
