/*
 * Writes, opens and searches sorted on-disk indexes from property values to node slots, kept as a
 * small meta file and three data files. A write derives file names from the identity, streams
 * sorted entries into the data files, puts the meta in place last and opens the result as a reader
 * would. An open takes the expected sizes from the meta, maps the data files and checks their
 * entries, and the lookups of PropertyIndexV2 rely on those checks without repeating them. A
 * process-wide list under a mutex remembers data files that passed, so that reopening them skips
 * the entry scan.
 */
#include "graph/storage/disk/property_index_bundle.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/sha256.h"
#include "datatypes/utf8.h"
#include "graph/parallel/first_fault.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generations.h"
#include "platform/file_system.h"
#include "platform/mutex.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// Hashed ahead of the identity in bundle_base_name. Changing it changes the v2 file names, and
// bundles already on disk would no longer be found.
constexpr std::string_view kDigestTag = "tessel-property-index-v2";
constexpr char kMetaMagic[8] = {'T', 'Q', 'P', 'I', 'D', 'X', '2', '\0'};
// The fixed part before the two names: 8 magic + 1 kind + 7 reserved + 8 count + 8 key bytes + 4 +
// 4 name lengths = 40.
constexpr std::uint64_t kMetaHeaderBytes = 40;
// The largest count for which 8 * (count + 1) still fits in 64 bits: 8 * (2^61 - 1) is 2^64 - 8,
// while one entry more would wrap the product to 0.
constexpr std::uint64_t kMaxEntryCount = (std::uint64_t{1} << 61) - 2;

// Little-endian whatever the host's byte order: the cast keeps the low byte of each shifted value,
// so 0x0102 is stored as 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Makes no bounds check: the caller must already know that at + 8 bytes are there.
std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
  return indexes::read_le64(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  return indexes::read_le32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

// An empty member has no map, so null stands for empty here. `len` must not exceed the mapped
// size; it may be smaller, since a legacy file can be longer than its meta says.
std::string_view bytes_view(const std::shared_ptr<const indexes::MappedFile>& m, std::uint64_t len) {
  if (m == nullptr || len == 0) return {};
  return {reinterpret_cast<const char*>(m->bytes().data()), static_cast<std::size_t>(len)};
}

// The data members (keys, offsets, ids) of v2 bundles this process has
// checked entry by entry: a bundle opened again through the same files (a
// save links the bundles it wrote into the generation it stages) is not read
// entry by entry again. Index files are never rewritten in place (a rebuild
// renames new files over), so members of the same identity (device, inode,
// size, modification time) hold the bytes that were checked.
using CheckedMembers = std::array<platform::FileIdentity, 3>;
// Bounds both the memory held and the linear search made under the lock.
constexpr std::size_t kCheckedBundles = 256;

struct CheckedBundles {
  Mutex mu;
  std::vector<CheckedMembers> sets;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// the first callers may race here.
CheckedBundles& checked_bundles() {
  static CheckedBundles checked;
  return checked;
}

// The three identities must match together and in the order keys, offsets, ids. One replaced file
// is enough to make the bundle count as unchecked.
bool were_checked(const CheckedMembers& members) {
  CheckedBundles& c = checked_bundles();
  MutexLock lock(c.mu);
  return std::find(c.sets.begin(), c.sets.end(), members) != c.sets.end();
}

// Call this after the entries have passed, since a noted set is not scanned again while it stays
// in the list.
void note_checked(const CheckedMembers& members) {
  CheckedBundles& c = checked_bundles();
  MutexLock lock(c.mu);
  if (std::find(c.sets.begin(), c.sets.end(), members) != c.sets.end()) return;
  // Drops the set that was added first, however recently it was looked up. The cost of losing it
  // is one more full scan at that bundle's next open.
  if (c.sets.size() >= kCheckedBundles) c.sets.erase(c.sets.begin());
  c.sets.push_back(members);
}

// A member opened without blocking (a FIFO must not hang the open) and
// checked to be a regular file on the handle itself. `no_links`: the path
// may not be a symbolic link either.
Result<platform::File> open_member(const std::string& path, bool no_links, std::string_view not_regular) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (no_links) flags |= O_NOFOLLOW;
  auto file = platform::File::open(path, flags);
  if (!file.ok()) {
    // O_NOFOLLOW on a link answers ELOOP: the member is a link.
    if (no_links) {
      // Looks at the path again only to choose the error: a link gets the not-regular message, and
      // other failures keep the I/O error from the open.
      auto st = file_system().lstat(path);
      if (st.ok() && st->is_symlink) return invalid_index_error(not_regular);
    }
    return platform::io_context(std::move(file).error(), "opening", path);
  }
  // The type is read from the open handle, so it describes the file that will be read even if the
  // path is replaced in the meantime.
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(file->fd()), "reading", path));
  if (!st.is_regular) return invalid_index_error(not_regular);
  return std::move(file).value();
}

// The result is shorter than `size` when the file ends early, so callers must look at the returned
// length. Short reads are continued from where they stopped.
Result<std::string> read_all(platform::File& file, const std::string& path, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = TESSEL_TRY(platform::with_io_context(
        file_system().pread(file.fd(), out.data() + done, out.size() - done, done), "reading", path));
    // A pread of 0 bytes means end of file; without this exit, a file that shrank after its size
    // was taken would loop forever.
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

// A whole member mapped read-only; none for an empty one.
Result<std::shared_ptr<const indexes::MappedFile>> map_member(platform::File file, const std::string& path,
                                                              std::uint64_t size) {
  // The null pointer is a valid result that stands for zero bytes. Callers must test it before
  // dereferencing.
  if (size == 0) return std::shared_ptr<const indexes::MappedFile>();
  return platform::with_io_context(indexes::MappedFile::map(std::move(file), static_cast<std::size_t>(size)), "mapping",
                                   path);
}

// Accepts only the exact layout encode_meta produces. The length test comes first, so the memcmp
// and the fixed-offset reads below stay inside the buffer.
Result<BundleMeta> decode_meta(std::string_view bytes) {
  if (bytes.size() < kMetaHeaderBytes || std::memcmp(bytes.data(), kMetaMagic, 8) != 0)
    return invalid_index_error("v2 metadata header is invalid");
  const auto kind = static_cast<std::uint8_t>(bytes[8]);
  bool reserved_clear = true;
  // A nonzero reserved byte is refused rather than ignored, so these bytes cannot take on a
  // meaning without this check changing too.
  for (std::size_t i = 9; i < 16; ++i) reserved_clear = reserved_clear && bytes[i] == 0;
  if (kind > 1 || !reserved_clear) return invalid_index_error("v2 metadata kind or reserved bytes are invalid");
  // Widened to 64 bits before they are added: two lengths near 2^32 would wrap a 32-bit sum and
  // could then pass the size test.
  const std::uint64_t type_len = get_u32(bytes, 32), prop_len = get_u32(bytes, 36);
  // The size must match exactly, so trailing bytes are refused as well. For type "Person" and
  // property "name" it is 40 + 6 + 4 = 50 bytes.
  if (bytes.size() != kMetaHeaderBytes + type_len + prop_len)
    return invalid_index_error("v2 metadata identity length is inconsistent");
  BundleMeta meta;
  meta.count = get_u64(bytes, 16);
  meta.key_bytes = get_u64(bytes, 24);
  meta.identity.global = kind == 1;
  meta.identity.node_type = std::string(bytes.substr(kMetaHeaderBytes, type_len));
  meta.identity.property = std::string(bytes.substr(kMetaHeaderBytes + type_len, prop_len));
  if (!storage::utf8_valid(meta.identity.node_type)) return invalid_index_error("node type identity is not UTF-8");
  if (!storage::utf8_valid(meta.identity.property)) return invalid_index_error("property identity is not UTF-8");
  // The property may not be empty, and the node type must be empty exactly when the kind is
  // global. Both comparisons yield bools, so one inequality catches a global meta with a type and
  // a typed meta without one.
  if (meta.identity.property.empty() || meta.identity.global != meta.identity.node_type.empty())
    return invalid_index_error("v2 metadata identity is invalid");
  return meta;
}

// The field order fixes the offsets decode_meta reads: count at 16, key bytes at 24, lengths at 32
// and 36. The casts to 32 bits would cut longer names, so write_sorted_property_index refuses
// those beforehand.
std::string encode_meta(const IndexIdentity& identity, std::uint64_t count, std::uint64_t key_bytes) {
  std::string out(kMetaMagic, 8);
  out.push_back(static_cast<char>(identity.global ? 1 : 0));
  out.append(7, '\0');
  put_u64(out, count);
  put_u64(out, key_bytes);
  put_u32(out, static_cast<std::uint32_t>(identity.node_type.size()));
  put_u32(out, static_cast<std::uint32_t>(identity.property.size()));
  out += identity.node_type;
  out += identity.property;
  return out;
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, because the unsigned subtraction would wrap for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

GraphError invalid_index_error(std::string_view what) {
  return disk_error(IoErrorKind::InvalidData, fmt::format("invalid property index: {}", what));
}

// The digest covers the tag, a zero byte, the kind byte and the two names, but not `prefix`. The
// kind byte goes into the hash so that typed and global identities feed it different input.
Result<std::string> bundle_base_name(std::string_view prefix, const IndexIdentity& identity) {
  Sha256 h;
  h.bytes(kDigestTag.data(), kDigestTag.size());
  h.byte(0);
  h.byte(identity.global ? 1 : 0);
  // A node type left in a global identity is not hashed, so the name of a global bundle depends on
  // its property alone.
  h.text(identity.global ? std::string_view() : std::string_view(identity.node_type));
  h.text(identity.property);
  auto digest = h.finish();
  if (!digest) return GraphError::internal("SHA-256 digest of a property index identity failed", TESSEL_HERE);
  return fmt::format("{}{}", prefix, hex_digest(*digest));
}

BundlePaths bundle_member_paths(std::string_view dir, std::string_view base) {
  const std::string stem = path_join(dir, base);
  // The order must follow the declaration of BundlePaths, since this is positional initialization.
  // The meta ending must also stay equal to kBundleMetaSuffix, by which the listing functions find
  // bundles.
  return {stem + "_meta.bin", stem + "_keys.bin", stem + "_offsets.bin", stem + "_ids.bin"};
}

Result<BundlePaths> typed_bundle_paths(std::string_view dir, std::string_view type, std::string_view property) {
  return bundle_member_paths(dir,
                             TESSEL_TRY(bundle_base_name(kTypedBundlePrefix, IndexIdentity::typed(type, property))));
}

Result<BundlePaths> global_bundle_paths(std::string_view dir, std::string_view property) {
  return bundle_member_paths(dir,
                             TESSEL_TRY(bundle_base_name(kGlobalBundlePrefix, IndexIdentity::global_of(property))));
}

// For example, "née 1" becomes "n_e_1": the two bytes of "é" give one '_' and the space another.
// The mapping loses information, as "a b" and "a_b" both give "a_b".
std::string sanitize_name_part(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One '_' per character: skip the continuation bytes of a UTF-8 sequence.
    std::size_t len = 1;
    // The lead byte tells how long the sequence should be. A stray continuation byte (0x80 to
    // 0xBF) falls through with length 1 and gets its own '_'.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    i += 1;
    // Stops at the first byte that is not a continuation byte, so a broken sequence does not
    // swallow what follows: 0xE2 followed by 'a' yields "_a".
    for (std::size_t k = 1; k < len && i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; ++k)
      ++i;
  }
  return out;
}

// Type "Person" and property "full name" give the stem property_index_Person_full_name.
BundlePaths legacy_typed_bundle_paths(std::string_view dir, std::string_view type, std::string_view property) {
  return bundle_member_paths(
      dir, fmt::format("property_index_{}_{}", sanitize_name_part(type), sanitize_name_part(property)));
}

BundlePaths legacy_global_bundle_paths(std::string_view dir, std::string_view property) {
  return bundle_member_paths(dir, fmt::format("global_index_{}", sanitize_name_part(property)));
}

Result<std::array<std::string, 8>> typed_bundle_candidate_paths(std::string_view dir, std::string_view type,
                                                                std::string_view property) {
  const BundlePaths v2 = TESSEL_TRY(typed_bundle_paths(dir, type, property));
  const BundlePaths legacy = legacy_typed_bundle_paths(dir, type, property);
  return std::array<std::string, 8>{v2.meta,     v2.keys,     v2.offsets,     v2.ids,
                                    legacy.meta, legacy.keys, legacy.offsets, legacy.ids};
}

// Equal pairs count as ordered, so a test for strictly ascending entries is the negation with the
// arguments swapped: !key_id_pair_le(current, previous). Examples: ("ab", 9) comes before ("b", 1)
// by key, and ("ab", 3) before ("ab", 5) by id.
bool key_id_pair_le(std::string_view key_a, std::uint32_t id_a, std::string_view key_b, std::uint32_t id_b) {
  const int c = key_a.compare(key_b);  // char_traits<char>::compare is unsigned byte order
  if (c != 0) return c < 0;
  return id_a <= id_b;
}

Result<BundleMeta> read_bundle_meta(const std::string& path) {
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().stat(path), "reading", path));
  // Tested before the file is opened, so an oversized meta costs no buffer.
  if (st.size > kMaxBundleMetaBytes) return invalid_index_error("v2 metadata exceeds the size limit");
  // Links are followed here. Callers that refuse them lstat the path before calling.
  platform::File file = TESSEL_TRY(open_member(path, false, "v2 bundle member is not a regular file"));
  const std::string bytes = TESSEL_TRY(read_all(file, path, std::min<std::uint64_t>(st.size, kMaxBundleMetaBytes + 1)));
  if (bytes.size() > kMaxBundleMetaBytes) return invalid_index_error("v2 metadata exceeds the size limit");
  return decode_meta(bytes);
}

// The file name already carries a digest of the identity, but a bundle copied or renamed to
// another name is caught only by comparing the names stored inside it.
Result<void> check_bundle_identity(const BundleMeta& meta, const IndexIdentity& expected) {
  if (meta.identity != expected) return invalid_index_error("v2 metadata identity does not match the requested index");
  return ok();
}

// Takes the values as they are, so open_property_index must have checked them. `keys` may be null
// when key_bytes is 0 and `ids` when count is 0; `offsets` may not, because even an empty bundle
// stores one offset.
PropertyIndexV2::PropertyIndexV2(std::shared_ptr<const indexes::MappedFile> keys,
                                 std::shared_ptr<const indexes::MappedFile> offsets,
                                 std::shared_ptr<const indexes::MappedFile> ids, std::uint64_t count,
                                 std::uint64_t key_bytes)
    : keys_(std::move(keys)),
      offsets_(std::move(offsets)),
      ids_(std::move(ids)),
      count_(count),
      key_bytes_(key_bytes) {}

// Valid for i up to and including count_, as the file holds one closing offset after the last
// entry.
std::uint64_t PropertyIndexV2::offset_at(std::uint64_t i) const {
  return indexes::read_le64(offsets_->bytes().data() + 8 * i);
}

// With offsets 0, 3, 3, 7 the keys are bytes 0 to 2, an empty key and bytes 3 to 6. The view
// points into the mapped file, so it must not outlive the bundle.
std::string_view PropertyIndexV2::key_at(std::uint64_t i) const {
  const std::uint64_t from = offset_at(i), to = offset_at(i + 1);
  if (to == from) return {};
  return bytes_view(keys_, key_bytes_).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

std::uint32_t PropertyIndexV2::id_at(std::uint64_t i) const { return indexes::read_le32(ids_->bytes().data() + 4 * i); }

// Returns the first entry whose key is not below `probe`, or count_ if there is none. For keys a,
// b, b, d and probe "b", hi goes 4, 2, 1, then "a" moves lo to 1, which is the first "b".
std::uint64_t PropertyIndexV2::lower_bound(std::string_view probe) const {
  std::uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (key_at(mid).compare(probe) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<std::uint32_t> PropertyIndexV2::lookup_equal(std::string_view key) const {
  std::vector<std::uint32_t> out;
  // Equal keys lie next to each other, sorted by node slot, so walking on from the first match
  // finds the whole run in ascending slot order.
  for (std::uint64_t i = lower_bound(key); i < count_ && key_at(i) == key; ++i) out.push_back(id_at(i));
  return out;
}

// A prefix sorts before its extensions, so the matches form one run that starts at
// lower_bound(prefix). An empty prefix matches from entry 0. The limit counts entries: a slot that
// carries two matching keys appears twice.
std::vector<std::uint32_t> PropertyIndexV2::lookup_prefix(std::string_view prefix, std::uint64_t limit) const {
  std::vector<std::uint32_t> out;
  if (limit == 0) return out;
  // Capped so that a caller passing a huge limit to mean "no limit" does not cause a huge
  // allocation.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 16)));
  for (std::uint64_t i = lower_bound(prefix); i < count_ && out.size() < limit; ++i) {
    if (!key_at(i).starts_with(prefix)) break;
    out.push_back(id_at(i));
  }
  return out;
}

Result<SharedBundle> write_property_index(const BundlePaths& paths,
                                          std::vector<std::pair<std::string, std::uint32_t>> entries,
                                          const IndexIdentity& identity) {
  // Must give the same order as key_id_pair_le, which the writer and the open test against.
  // Comparing as string_view orders the keys by unsigned bytes.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const int c = std::string_view(a.first).compare(b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  // Removes only adjacent equal pairs and so depends on the sort. ("b",2), ("a",7), ("b",2),
  // ("b",1) ends as ("a",7), ("b",1), ("b",2).
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::size_t at = 0;
  // The callback is held by reference and returns views into `entries`; both outlive this call,
  // and `entries` is not changed while it runs.
  return write_sorted_property_index(
      paths,
      [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
        if (at == entries.size()) return false;
        key = entries[at].first;
        node = entries[at].second;
        ++at;
        return true;
      },
      identity);
}

// Entries ("ab",3), ("ab",5), ("c",1) produce keys "ababc", offsets 0, 2, 4, 5 and ids 3, 5, 1,
// with count 3 and 5 key bytes in the meta.
Result<SharedBundle> write_sorted_property_index(const BundlePaths& paths, SortedBundleEntries next,
                                                 const IndexIdentity& identity) {
  // The meta stores name lengths in 32 bits. Both names are tested before the old meta is removed,
  // so a refusal leaves the existing bundle in place.
  if (identity.node_type.size() > std::numeric_limits<std::uint32_t>::max())
    return invalid_index_error("node type name is too long");
  if (identity.property.size() > std::numeric_limits<std::uint32_t>::max())
    return invalid_index_error("property name is too long");

  // The old meta goes first: a bundle caught half written reads as absent.
  // Each member is written under a temporary name, flushed and renamed into
  // place, so a loaded bundle keeps the files it maps.
  if (auto removed = file_system().unlink(paths.meta);
      !removed.ok() && !has_io_kind(removed.error(), IoErrorKind::NotFound))
    return platform::io_context(std::move(removed).error(), "removing", paths.meta);
  // The data files are created here too under their leaf names, so the four paths must share one
  // directory.
  const std::string dir = platform::parent_dir(paths.meta);
  // For a path without a slash, npos + 1 wraps to 0 and the whole path is the leaf.
  auto leaf = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  ReplacingFile keys = TESSEL_TRY(ReplacingFile::create(dir, leaf(paths.keys)));
  ReplacingFile offsets = TESSEL_TRY(ReplacingFile::create(dir, leaf(paths.offsets)));
  ReplacingFile ids = TESSEL_TRY(ReplacingFile::create(dir, leaf(paths.ids)));
  std::uint64_t at = 0, count = 0;
  std::string word;
  std::string_view key;
  std::uint32_t node = 0;
  // The checks the open makes entry by entry, made here on the entries as
  // they are written: when they all hold, the open of the written files
  // does not read them all again.
  bool entries_hold = true;
  std::string prev_key;
  std::uint32_t prev_node = 0;
  while (TESSEL_TRY(next(key, node))) {
    // After the first bad entry the flag stays false and the checks stop, but writing goes on. The
    // bundle is then not noted as checked, so the open below scans it and reports the fault.
    if (entries_hold) {
      // The first entry has no predecessor to compare with. From the second on, the pair must be
      // strictly greater than the one before, so duplicates fail as well.
      entries_hold = storage::utf8_valid(key) && (count == 0 || !key_id_pair_le(key, node, prev_key, prev_node));
      // Copied because the view handed out by `next` is valid only until the next call.
      prev_key.assign(key);
      prev_node = node;
    }
    word.clear();
    // Written before `at` advances, so the stored offset is where this key starts.
    put_u64(word, at);
    TESSEL_TRY(offsets.append(word));
    // Phrased as a subtraction because at + key.size() could wrap before it was compared.
    if (key.size() > std::numeric_limits<std::uint64_t>::max() - at)
      return invalid_index_error("key byte count overflow");
    at += key.size();
    TESSEL_TRY(keys.append(key));
    word.clear();
    put_u32(word, node);
    TESSEL_TRY(ids.append(word));
    ++count;
  }
  // The closing offset marks the end of the last key. With no entries it is the sole offset, 0,
  // and the offsets file is 8 bytes long.
  word.clear();
  put_u64(word, at);
  TESSEL_TRY(offsets.append(word));
  TESSEL_TRY(keys.commit());
  TESSEL_TRY(offsets.commit());
  TESSEL_TRY(ids.commit());
  TESSEL_TRY(write_file_replacing(dir, leaf(paths.meta), encode_meta(identity, count, at)));
  // A rename lasts through a crash only once its directory has been flushed.
  TESSEL_TRY(platform::with_io_context(file_system().sync_dir(dir), "flushing", dir));
  if (entries_hold) {
    CheckedMembers written;
    const std::array<const std::string*, 3> data = {&paths.keys, &paths.offsets, &paths.ids};
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Taken after the commits, so it describes the files now at their final paths. The identity
      // must equal the one the open takes from its handle, or the scan is not skipped.
      auto st = file_system().lstat(*data[i]);
      if (!st.ok()) return platform::io_context(std::move(st).error(), "reading", *data[i]);
      written[i] = platform::file_identity_of(*st);
    }
    note_checked(written);
  }

  // Opening still checks the meta identity, the file sizes and the final offset, even when the
  // entry scan is skipped.
  OpenedBundle opened = TESSEL_TRY(open_property_index(paths, &identity));
  if (!opened) return invalid_index_error("freshly written property index files disappeared");
  return std::move(*opened);
}

// Works from cheap to costly: presence, meta, sizes, then entries. A missing member gives an empty
// optional; what is present but inconsistent gives an error.
Result<OpenedBundle> open_property_index(const BundlePaths& paths, const IndexIdentity* expected) {
  const std::array<const std::string*, 4> members = {&paths.meta, &paths.keys, &paths.offsets, &paths.ids};
  for (const std::string* p : members) {
    if (!file_system().stat(*p).ok()) {
      // A bundle that is not there is none, unless its generation recorded it.
      TESSEL_TRY(check_generation_file_absent(*p));
      return OpenedBundle();
    }
  }
  TESSEL_TRY(check_generation_file(paths.meta));

  std::uint64_t count = 0, key_bytes = 0;
  // The expected identity also selects the layout, since a legacy meta holds just the two counts
  // and no names to compare.
  const bool v2 = expected != nullptr;
  constexpr std::string_view kNotRegular = "v2 bundle member is not a regular file";
  constexpr std::string_view kLegacyNotRegular = "bundle member is not a regular file";
  if (v2) {
    for (const std::string* p : members) {
      platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().lstat(*p), "reading", *p));
      if (!st.is_regular || st.is_symlink) return invalid_index_error(kNotRegular);
    }
    const BundleMeta meta = TESSEL_TRY(read_bundle_meta(paths.meta));
    TESSEL_TRY(check_bundle_identity(meta, *expected));
    count = meta.count;
    key_bytes = meta.key_bytes;
  } else {
    platform::File file = TESSEL_TRY(open_member(paths.meta, false, kLegacyNotRegular));
    // Asks for one byte more than the 16 a legacy meta has, so a longer file returns 17 and is
    // refused like a short one.
    const std::string meta = TESSEL_TRY(read_all(file, paths.meta, 17));
    if (meta.size() != 16) return disk_error(IoErrorKind::InvalidData, "meta file too small");
    count = get_u64(meta, 0);
    key_bytes = get_u64(meta, 8);
  }
  // Must precede the multiplications below, which could otherwise wrap to a small size that a
  // short file would satisfy.
  if (count > kMaxEntryCount) return invalid_index_error("offset array size overflow");
  // For 3 entries: 4 offsets in 32 bytes and 3 ids in 12 bytes.
  const std::uint64_t offsets_len = 8 * (count + 1), ids_len = 4 * count;

  // Each data member is opened once, checked on its handle and mapped; the
  // checks below read the maps.
  struct Member {
    const std::string* path;
    std::uint64_t want;
    std::shared_ptr<const indexes::MappedFile> map;
    std::uint64_t size = 0;
    platform::FileIdentity identity;
  };
  std::array<Member, 3> data = {Member{&paths.keys, key_bytes, nullptr}, Member{&paths.offsets, offsets_len, nullptr},
                                Member{&paths.ids, ids_len, nullptr}};
  // A wrong size is noted and the loop goes on, so a failure to open a later member is reported in
  // preference to the truncation.
  bool truncated = false;
  for (Member& m : data) {
    platform::File file = TESSEL_TRY(open_member(*m.path, v2, v2 ? kNotRegular : kLegacyNotRegular));
    platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(file.fd()), "reading", *m.path));
    m.size = st.size;
    m.identity = platform::file_identity_of(st);
    // A v2 member must have exactly the expected size. A legacy member may be longer, and its
    // extra bytes are left out of the checks and lookups.
    if (v2 ? st.size != m.want : st.size < m.want) {
      truncated = true;
      continue;
    }
    m.map = TESSEL_TRY(map_member(std::move(file), *m.path, st.size));
    TESSEL_TRY(check_generation_bytes(*m.path, m.map ? m.map->bytes() : std::span<const std::uint8_t>()));
  }
  if (truncated) return invalid_index_error("one or more index files are truncated");

  const std::string_view keys = bytes_view(data[0].map, key_bytes);
  // This map is not null: at least 8 bytes were required of the file above.
  const std::uint8_t* offs = data[1].map->bytes().data();
  const std::uint8_t* ids = ids_len == 0 ? nullptr : data[2].map->bytes().data();
  const CheckedMembers identities = {data[0].identity, data[1].identity, data[2].identity};
  // Exact v2 sizes tie count and key_bytes to the data files, so their identities are enough to
  // recognize a checked bundle. Legacy files may be longer than their meta says, so they are
  // scanned at each open.
  const bool checked_before = v2 && were_checked(identities);
  // The fault of entry i (its offset against the one before it, its key
  // range, the key's encoding and its order after the entry before it), as a
  // pass from the first entry meets it: the entries are checked in runs side
  // by side, and the lowest faulty entry is reported.
  auto fault_at = [&](std::uint64_t i) -> const char* {
    // Looks at the neighbouring offsets itself rather than relying on an earlier call, so the runs
    // may be checked in any order.
    const std::uint64_t off = indexes::read_le64(offs + 8 * i);
    const std::uint64_t previous = i == 0 ? 0 : indexes::read_le64(offs + 8 * (i - 1));
    // Once this passes, previous <= off <= key_bytes holds, which keeps both substr calls below
    // inside the keys.
    if (off > key_bytes || off < previous || (i == 0 && off != 0)) return "offsets are not monotonic or contained";
    // The closing offset has no key or id of its own; reading on would go past the ends of the
    // offsets and ids.
    if (i == count) return nullptr;
    const std::uint64_t next = indexes::read_le64(offs + 8 * (i + 1));
    if (next < off || next > key_bytes) return "key range is outside keys file";
    const std::string_view key = keys.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(next - off));
    if (!storage::utf8_valid(key)) return "key bytes contain invalid UTF-8";
    if (i > 0) {
      const std::string_view prev_key =
          keys.substr(static_cast<std::size_t>(previous), static_cast<std::size_t>(off - previous));
      if (key_id_pair_le(key, indexes::read_le32(ids + 4 * i), prev_key, indexes::read_le32(ids + 4 * (i - 1))))
        return "(key, id) pairs are not strictly sorted";
    }
    return nullptr;
  };
  constexpr std::uint64_t kEntriesPerRun = std::uint64_t{1} << 16;
  // The range runs to count + 1 so that the closing offset is checked too. The search returns an
  // index, and fault_at is called once more on it for the message.
  if (!checked_before)
    if (const std::optional<std::uint64_t> bad =
            first_fault(0, count + 1, kEntriesPerRun, [&](std::uint64_t i) { return fault_at(i) != nullptr; }))
      return invalid_index_error(fault_at(*bad));
  // Made even for bundles checked before. It catches key bytes that lie after the last key and
  // belong to no entry.
  if (indexes::read_le64(offs + 8 * count) != key_bytes)
    return invalid_index_error("final offset does not equal keys length");
  // Placed after the last check, so a bundle with a fault is not remembered.
  if (v2 && !checked_before) note_checked(identities);
  return OpenedBundle(std::make_shared<const PropertyIndexV2>(std::move(data[0].map), std::move(data[1].map),
                                                              std::move(data[2].map), count, key_bytes));
}

Result<OpenedBundle> open_typed_property_index(std::string_view dir, std::string_view type, std::string_view property) {
  const IndexIdentity identity = IndexIdentity::typed(type, property);
  OpenedBundle v2 = TESSEL_TRY(open_property_index(TESSEL_TRY(typed_bundle_paths(dir, type, property)), &identity));
  // Only absence leads on to the legacy names. A damaged v2 bundle has already returned its error
  // above, so older data does not silently take its place.
  if (v2) return v2;
  return open_property_index(legacy_typed_bundle_paths(dir, type, property), nullptr);
}

Result<OpenedBundle> open_global_property_index(std::string_view dir, std::string_view property) {
  const IndexIdentity identity = IndexIdentity::global_of(property);
  OpenedBundle v2 = TESSEL_TRY(open_property_index(TESSEL_TRY(global_bundle_paths(dir, property)), &identity));
  if (v2) return v2;
  return open_property_index(legacy_global_bundle_paths(dir, property), nullptr);
}

// A missing directory gives an empty list. One bad meta under a matching name fails the whole
// listing, so a caller does not mistake a partial list for a complete one.
Result<std::vector<std::pair<std::string, std::string>>> list_typed_bundles(const std::string& dir) {
  auto names = file_system().list_dir(dir);
  if (!names.ok()) {
    if (has_io_kind(names.error(), IoErrorKind::NotFound)) return std::vector<std::pair<std::string, std::string>>{};
    return platform::io_context(std::move(names).error(), "reading", dir);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : *names) {
    // Names that do not fit the v2 typed pattern, legacy bundles among them, are passed over
    // without an error.
    if (name.size() <= 17 || !name.starts_with(kTypedBundlePrefix) || !has_suffix(name, kBundleMetaSuffix) ||
        !storage::utf8_valid(name))
      continue;
    const std::string path = path_join(dir, name);
    platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().lstat(path), "reading", path));
    if (!st.is_regular || st.is_symlink) return invalid_index_error("v2 metadata path is not a regular file");
    const BundleMeta meta = TESSEL_TRY(read_bundle_meta(path));
    if (meta.identity.global) return invalid_index_error("typed filename contains global metadata");
    // Recomputes the name from the decoded identity, so a listed pair is one that
    // typed_bundle_paths leads back to this same file.
    const std::string base = TESSEL_TRY(bundle_base_name(kTypedBundlePrefix, meta.identity));
    if (base + std::string(kBundleMetaSuffix) != name)
      return invalid_index_error("v2 metadata digest does not match its filename");
    out.emplace_back(meta.identity.node_type, meta.identity.property);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> list_global_bundles(const std::string& dir) {
  auto names = file_system().list_dir(dir);
  if (!names.ok()) {
    if (has_io_kind(names.error(), IoErrorKind::NotFound)) return std::vector<std::string>{};
    return platform::io_context(std::move(names).error(), "reading", dir);
  }
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    if (!name.starts_with(kGlobalBundlePrefix) || !has_suffix(name, kBundleMetaSuffix) || !storage::utf8_valid(name))
      continue;
    const std::string path = path_join(dir, name);
    platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().lstat(path), "reading", path));
    // Skips what is not a regular file, where list_typed_bundles returns an error.
    if (!st.is_regular || st.is_symlink) continue;
    const BundleMeta meta = TESSEL_TRY(read_bundle_meta(path));
    if (!meta.identity.global) return invalid_index_error("global filename contains typed metadata");
    out.push_back(meta.identity.property);
  }
  std::sort(out.begin(), out.end());
  // Two files can name the same property, because the digest is not compared with the file name;
  // sorting first puts such repeats side by side.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tessel::disk
