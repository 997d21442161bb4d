#include "graph/io/file/graph_sections.h"

#include "graph/io/file/metadata/binary_codec.h"
#include "graph/io/file/packed_columns.h"
#include "graph/io/file/saved_frames.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/text_util.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/node_write.h"
#include "graph/indexes/index_maintenance.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/load_estimate.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/slot_table.h"
#include "graph/storage/utf8.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

namespace {

GraphError other_error(std::string message) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(message)));
}
GraphError decode_failure(std::string_view message) {
  return invalid_data("binary deserialization failed: " +
                      metadata::BinaryCodecError::decode(std::string(message)).to_string());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string to_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The node's properties, whether held in its type's column store or inline.
std::vector<storage::KeyValue> node_properties(const DirGraph& g, NodeIndex n) {
  std::vector<storage::KeyValue> out;
  auto view = storage::resolve_node_view(g.backend, n);
  if (!view) return out;
  if (view->is_columnar()) {
    storage::column_store_row_values(*view->store, view->row, out);
  } else if (const auto* inl = view->record->inline_properties()) {
    out = *inl;
  }
  return out;
}

// Live node indices per type, ascending: over a memory backend, the groups
// the graph's last save made while its heap holds what it held then.
std::shared_ptr<const SavedNodeGroups> node_groups_to_save(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  const bool memory = inner.kind() == storage::BackendKind::Memory;
  const std::uint64_t stamp = memory ? inner.heap().graph.content_stamp() : 0;
  if (std::shared_ptr<const SavedNodeGroups> kept = g.saved_node_groups.get().value_or(nullptr);
      memory && kept != nullptr && kept->heap_stamp == stamp)
    return kept;
  auto made = std::make_shared<SavedNodeGroups>();
  made->heap_stamp = stamp;
  made->groups = indexes::group_nodes_by_type(g.backend);
  if (memory) g.saved_node_groups.set(made);
  return made;
}

// Each group by its type's name.
std::map<std::string, const indexes::TypeGroup*> groups_by_type_name(const DirGraph& g,
                                                                     const std::vector<indexes::TypeGroup>& groups) {
  std::map<std::string, const indexes::TypeGroup*> out;
  for (const indexes::TypeGroup& group : groups) {
    const std::string* name = g.interner->find(group.type);
    if (name != nullptr) out.emplace(*name, &group);
  }
  return out;
}

}  // namespace

std::uint64_t DecodeBudget::bytes() const {
  if (ceiling) return *ceiling;
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return UINT64_MAX;
  return saturating_mul(saturating_add(info.totalram, info.totalswap), info.mem_unit);
}

Result<void> DecodeBudget::admit(std::uint64_t need, std::string_view section, std::string_view what) const {
  const std::uint64_t limit = bytes();
  if (need <= limit) return ok();
  std::string m = ceiling ? fmt::format(
                                "the '{}' section of this .tqz needs {} for {}, over the {} ceiling this "
                                "load was given (LoadOptions::max_load_bytes / {}).",
                                section, format_byte_size(need), what, format_byte_size(limit), kMaxLoadMbVariable)
                          : fmt::format(
                                "the '{}' section of this .tqz needs {} for {}, more than the {} of memory "
                                "this machine has.",
                                section, format_byte_size(need), what, format_byte_size(limit));
  m += " Its metadata head does not announce that much, so the file is damaged or was crafted; nothing was loaded.";
  return GraphError::file_io(IoError::with_kind(IoErrorKind::OutOfMemory, std::move(m)));
}

namespace {

// A thread's compressor and the room its frames are first written to, kept
// between sections: a save compresses a hundred parts or more on each pool
// thread, and a fresh context and a fresh zero-filled output buffer per part
// cost more in allocation, page faults and zeroing than a copy of the
// finished frame.
struct CompressScratch {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  std::unique_ptr<char[]> room;
  std::size_t room_bytes = 0;
};

// Output room above this is not kept for the next section.
constexpr std::size_t kKeptCompressRoom = std::size_t{16} << 20;

}  // namespace

Result<std::string> compress_section(std::string_view payload) {
  thread_local CompressScratch scratch;
  if (!scratch.cctx) {
    scratch.cctx.reset(ZSTD_createCCtx());
    if (!scratch.cctx) return other_error("zstd compressor could not be created");
    ZSTD_CCtx_setParameter(scratch.cctx.get(), ZSTD_c_compressionLevel, kSectionCompressionLevel);
    ZSTD_CCtx_setParameter(scratch.cctx.get(), ZSTD_c_checksumFlag, 1);
  }
  const std::size_t bound = ZSTD_compressBound(payload.size());
  std::unique_ptr<char[]> once;
  char* room = nullptr;
  if (bound <= kKeptCompressRoom) {
    if (scratch.room_bytes < bound) {
      scratch.room = std::make_unique_for_overwrite<char[]>(bound);
      scratch.room_bytes = bound;
    }
    room = scratch.room.get();
  } else {
    once = std::make_unique_for_overwrite<char[]>(bound);
    room = once.get();
  }
  const std::size_t n = ZSTD_compress2(scratch.cctx.get(), room, bound, payload.data(), payload.size());
  if (ZSTD_isError(n)) {
    // A failed frame leaves the context mid-session: the next one starts clean.
    ZSTD_CCtx_reset(scratch.cctx.get(), ZSTD_reset_session_only);
    return other_error(ZSTD_getErrorName(n));
  }
  return std::string(room, n);
}

namespace {

// Refuses `size` bytes of payload over the limit or the budget's ceiling.
Result<void> admit_output(std::uint64_t size, std::uint64_t limit, const DecodeBudget* budget, std::string_view name) {
  if (size > limit) return invalid_data(fmt::format("decompressed section exceeds the {} byte load limit", limit));
  if (budget != nullptr && budget->ceiling.has_value())
    TESSEL_TRY(budget->admit(size, name, "its decompressed payload"));
  return ok();
}

}  // namespace

Result<std::string> decompress_section(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                       std::string_view name) {
  auto over = [&](std::uint64_t size) { return admit_output(size, limit, budget, name); };
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return other_error("zstd decompressor could not be created");
  // Frames that record their size (every frame this library writes) are
  // judged before a byte is produced and decoded into one buffer of that
  // size; a frame that lies about it fails the decoder's own check.
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && !ZSTD_isError(frame) &&
      frame == stored.size()) {
    TESSEL_TRY(over(declared));
    std::string out(static_cast<std::size_t>(declared), '\0');
    const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), stored.data(), stored.size());
    if (!ZSTD_isError(n) && n == out.size()) return out;
    // Otherwise the stream below reports the fault in its own words.
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  }
  std::string out;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::vector<char> buf(ZSTD_DStreamOutSize());
  std::size_t last = 1;
  while (true) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return invalid_data(fmt::format("invalid zstd section: {}", ZSTD_getErrorName(last)));
    TESSEL_TRY(over(out.size() + ob.pos));
    out.append(buf.data(), ob.pos);
    if (last == 0 && in.pos == in.size) break;
    if (in.pos == in.size && ob.pos < ob.size) {
      if (last != 0) return invalid_data("invalid zstd section: Data corruption detected (truncated frame)");
      break;
    }
  }
  return out;
}

Result<std::string> compress_section_frames(std::string_view payload, std::uint32_t* digest, FrameReuse* reuse) {
  return compress_section_frames(std::span<const std::string_view>(&payload, 1), digest, reuse);
}

namespace {

// One frame of a section being compressed: made here, or the last save's.
struct SectionFrame {
  std::optional<Result<std::string>> made;
  const SavedFrame* reused = nullptr;
  FramePayloadKey key;
  std::uint32_t crc = 0;

  std::string_view stored() const { return reused != nullptr ? std::string_view(*reused->stored) : made->value(); }
};

// Compresses `payload` into `frame`, or takes the frame `reuse` holds for
// it; the frame's digest is taken too when `digested`.
void make_section_frame(std::string_view payload, const FrameReuse* reuse, bool digested, SectionFrame& frame) {
  if (reuse != nullptr) {
    frame.key = frame_payload_key(payload);
    frame.reused = reuse->find(frame.key);
    if (frame.reused != nullptr) {
      frame.crc = frame.reused->crc;
      return;
    }
  }
  frame.made.emplace(compress_section(payload));
  // Digested while the frame is still in this worker's cache.
  if (digested && frame.made->ok()) frame.crc = section_crc32(frame.made->value());
}

}  // namespace

Result<std::string> compress_section_frames(std::span<const std::string_view> pieces, std::uint32_t* digest,
                                            FrameReuse* reuse) {
  // Where each piece begins in the payload they make one after another.
  std::vector<std::size_t> starts;
  starts.reserve(pieces.size() + 1);
  std::size_t total = 0;
  for (std::string_view piece : pieces) {
    starts.push_back(total);
    total += piece.size();
  }
  starts.push_back(total);
  // Bytes [at, at + n) of the payload: in place when one piece holds them,
  // else gathered into `gathered`.
  auto payload_bytes = [&](std::size_t at, std::size_t n, std::string& gathered) -> std::string_view {
    auto piece = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    while (piece < pieces.size() && pieces[piece].empty()) ++piece;
    if (piece < pieces.size() && at + n <= starts[piece + 1]) return pieces[piece].substr(at - starts[piece], n);
    gathered.clear();
    for (; gathered.size() < n && piece < pieces.size(); ++piece) {
      const std::size_t from = at + gathered.size() - starts[piece];
      gathered.append(pieces[piece].substr(from, n - gathered.size()));
    }
    return gathered;
  };
  const bool digested = digest != nullptr || reuse != nullptr;
  const std::size_t count = total <= kSectionFrameBytes ? 1 : (total + kSectionFrameBytes - 1) / kSectionFrameBytes;
  std::vector<SectionFrame> frames(count);
  if (count == 1) {
    std::string gathered;
    make_section_frame(payload_bytes(0, total, gathered), reuse, digested, frames[0]);
  } else {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(count, 1, [&](std::size_t begin, std::size_t end) {
        std::string gathered;
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t at = i * kSectionFrameBytes;
          make_section_frame(payload_bytes(at, std::min(kSectionFrameBytes, total - at), gathered), reuse, digested,
                             frames[i]);
        }
      });
    });
  }
  std::size_t stored = 0;
  for (SectionFrame& frame : frames) {
    if (frame.reused == nullptr) {
      TESSEL_CHECK(frame.made.has_value(), "every frame of the section was compressed");
      if (!frame.made->ok()) return std::move(*frame.made).error();
    }
    stored += frame.stored().size();
  }
  if (digest != nullptr) {
    std::uint32_t crc = frames[0].crc;
    for (std::size_t i = 1; i < count; ++i) crc = followed_crc32(crc, frames[i].crc, frames[i].stored().size());
    *digest = crc;
  }
  std::string out;
  out.reserve(stored);
  for (const SectionFrame& frame : frames) out += frame.stored();
  if (reuse != nullptr)
    for (SectionFrame& frame : frames)
      reuse->keep(frame.key,
                  frame.reused != nullptr
                      ? *frame.reused
                      : SavedFrame{std::make_shared<const std::string>(std::move(*frame.made).value()), frame.crc});
  return out;
}

namespace {

// One zstd frame of a stored section and where its payload goes in the whole.
struct SizedFrame {
  std::string_view stored;
  std::uint64_t at = 0, size = 0;
};

struct SizedFrames {
  std::vector<SizedFrame> frames;
  std::uint64_t total = 0;
};

// The frames of `stored` when it is plain zstd frames that each record their
// size; none for anything else, which is left to the one-stream reader.
std::optional<SizedFrames> sized_frames(std::string_view stored) {
  SizedFrames out;
  for (std::size_t pos = 0; pos < stored.size();) {
    const std::string_view rest = stored.substr(pos);
    const std::size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length) || rest.size() < 4 || load_le<std::uint32_t>(rest.data()) != ZSTD_MAGICNUMBER)
      return std::nullopt;
    const unsigned long long size = ZSTD_getFrameContentSize(rest.data(), length);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    out.frames.push_back(SizedFrame{rest.substr(0, length), out.total, size});
    out.total = saturating_add(out.total, size);
    pos += length;
  }
  return out;
}

// Decompresses every frame into its place in `out`, side by side on the query
// pool; false when a frame is damaged.
bool decompress_frames_into(const std::vector<SizedFrame>& frames, char* out) {
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(frames.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const SizedFrame& f = frames[i];
        const std::size_t n = ZSTD_decompress(out + f.at, f.size, f.stored.data(), f.stored.size());
        if (ZSTD_isError(n) || n != f.size) failed.store(true, std::memory_order_relaxed);
      }
    });
  });
  return !failed.load();
}

}  // namespace

Result<std::string> decompress_section_frames(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                              std::string_view name) {
  std::optional<SizedFrames> sized = sized_frames(stored);
  if (!sized || sized->frames.size() < 2) return decompress_section(stored, limit, budget, name);
  TESSEL_TRY(admit_output(sized->total, limit, budget, name));
  std::string out(static_cast<std::size_t>(sized->total), '\0');
  // A damaged frame: the one-stream reader names the fault.
  if (!decompress_frames_into(sized->frames, out.data())) return decompress_section(stored, limit, budget, name);
  return out;
}

namespace {

constexpr std::uint64_t kFileBackedPayloadBytes = std::uint64_t{1} << 20;

// A payload file's mapping, unmapped with its last holder.
struct PayloadMapping {
  void* addr = nullptr;
  std::size_t size = 0;
  PayloadMapping(void* a, std::size_t n) : addr(a), size(n) {}
  PayloadMapping(const PayloadMapping&) = delete;
  PayloadMapping& operator=(const PayloadMapping&) = delete;
  ~PayloadMapping() {
    if (addr != nullptr) (void)platform::file_system().unmap(addr, size);
  }
};

// Decompresses every frame into its place in the file behind `fd`, side by
// side on the query pool, each through a small buffer that is written out as
// it fills: written, not stored through a mapping, the file's pages are not
// faulted in one by one. False when a frame is damaged or a write fails.
bool decompress_frames_to_file(const std::vector<SizedFrame>& frames, int fd) {
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  std::atomic<bool> failed{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(frames.size(), 1, [&](std::size_t begin, std::size_t end) {
      std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
      auto buffer = std::make_unique<char[]>(kChunk);
      for (std::size_t i = begin; i < end && dctx != nullptr && !failed.load(std::memory_order_relaxed); ++i) {
        const SizedFrame& f = frames[i];
        ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in{f.stored.data(), f.stored.size(), 0};
        std::uint64_t produced = 0;
        for (;;) {
          ZSTD_outBuffer out{buffer.get(), kChunk, 0};
          const std::size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
          if (ZSTD_isError(left) || out.pos > f.size - produced) break;
          if (out.pos > 0 && !platform::file_system().pwrite_all(fd, buffer.get(), out.pos, f.at + produced).ok())
            break;
          produced += out.pos;
          // The frame ends (0), or its input runs out before it does.
          if (left == 0 || (in.pos == in.size && out.pos < out.size)) break;
        }
        const bool whole = produced == f.size && in.pos == in.size;
        if (!whole) failed.store(true, std::memory_order_relaxed);
      }
      if (dctx == nullptr) failed.store(true, std::memory_order_relaxed);
    });
  });
  return !failed.load();
}

}  // namespace

namespace {

// The payload decompress_section_frames gives, held on the heap: the road of
// a small section and of damaged frames.
Result<HeldPayload> payload_on_heap(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                    std::string_view name) {
  auto held = std::make_shared<const std::string>(TESSEL_TRY(decompress_section_frames(stored, limit, budget, name)));
  const std::string_view bytes = *held;
  return HeldPayload{std::move(held), bytes};
}

// A payload's anonymous mapping, let go with its last holder.
struct PayloadRoom {
  void* addr = nullptr;
  std::size_t size = 0;
  explicit PayloadRoom(std::size_t n) : addr(storage::map_table_bytes(n)), size(n) {}
  PayloadRoom(const PayloadRoom&) = delete;
  PayloadRoom& operator=(const PayloadRoom&) = delete;
  ~PayloadRoom() { storage::unmap_table_bytes(addr, size); }
};

}  // namespace

Result<HeldPayload> decompress_section_frames_held(std::string_view stored, std::uint64_t limit,
                                                   const DecodeBudget* budget, std::string_view name) {
  auto on_heap = [&] { return payload_on_heap(stored, limit, budget, name); };
  std::optional<SizedFrames> sized = sized_frames(stored);
  // A small payload is not worth a mapping of its own.
  if (!sized || sized->frames.size() < 2 || sized->total < storage::kLargeTableBytes) return on_heap();
  TESSEL_TRY(admit_output(sized->total, limit, budget, name));
  auto room = std::make_shared<const PayloadRoom>(static_cast<std::size_t>(sized->total));
  char* out = static_cast<char*>(room->addr);
  // A damaged frame: the one-stream reader names the fault.
  if (!decompress_frames_into(sized->frames, out)) return on_heap();
  return HeldPayload{std::move(room), std::string_view(out, static_cast<std::size_t>(sized->total))};
}

Result<HeldPayload> decompress_section_to_file(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                               std::string_view name, const std::string& path,
                                               std::uint64_t in_memory_below) {
  auto on_heap = [&] { return payload_on_heap(stored, limit, budget, name); };
  std::optional<SizedFrames> sized = sized_frames(stored);
  if (!sized) return on_heap();
  const std::uint64_t total = sized->total;
  // A small payload is not worth a file.
  if (total < kFileBackedPayloadBytes) return on_heap();
  if (total < in_memory_below) return decompress_section_frames_held(stored, limit, budget, name);
  TESSEL_TRY(admit_output(total, limit, budget, name));
  platform::FileSystem& fs = platform::file_system();
  const int fd = TESSEL_TRY(platform::with_io_context(
      fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "creating", path));
  platform::File file(fd);
  // The mapping keeps the file's pages; its name is not needed past here.
  struct Unlink {
    const std::string& path;
    ~Unlink() { (void)platform::file_system().unlink(path); }
  } unlink_after{path};
  TESSEL_TRY(platform::with_io_context(fs.ftruncate(fd, total), "sizing", path));
  // A damaged frame: the one-stream reader names the fault.
  if (!decompress_frames_to_file(sized->frames, fd)) return on_heap();
  void* addr = TESSEL_TRY(platform::with_io_context(
      fs.map(fd, static_cast<std::size_t>(total), platform::MapAccess::ReadOnly), "mapping", path));
  auto mapping = std::make_shared<const PayloadMapping>(addr, static_cast<std::size_t>(total));
  const char* out = static_cast<const char*>(addr);
  return HeldPayload{mapping, std::string_view(out, static_cast<std::size_t>(total))};
}

// --- topology -----------------------------------------------------------------

namespace {

// Enters a name into the decoding interner.
MessageOr<InternedKey> enter_name(std::string_view s, SharedInterner& interner) {
  InternedKey key = name_key(s);
  if (const std::string* held = interner->find(key); held != nullptr) {
    if (*held != s) return fail_text(fmt::format("interned key {} is held by '{}' and '{}'", key.value, *held, s));
    return key;
  }
  interner.make_mut().insert_unchecked(key, std::string(s));
  return key;
}

// The last few names met (node types, relationship types or property keys),
// each with its key: a payload repeats the same few names, which are then
// neither hashed nor looked up again.
class RecentNames {
 public:
  MessageOr<InternedKey> enter(std::string_view name, SharedInterner& interner) {
    for (std::size_t i = 0; i < held_; ++i) {
      if (names_[i] == name) return keys_[i];
    }
    InternedKey key = TESSEL_TRY_MSG(enter_name(name, interner));
    names_[next_] = name;
    keys_[next_] = key;
    next_ = (next_ + 1) % kHeld;
    held_ = std::min(held_ + 1, kHeld);
    return key;
  }

 private:
  static constexpr std::size_t kHeld = 8;
  std::array<std::string_view, kHeld> names_{};
  std::array<InternedKey, kHeld> keys_{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;
};

}  // namespace

#define TOPO_READ(var, expr)                                   \
  auto var##_r = (expr);                                       \
  if (!var##_r.ok()) return decode_failure(var##_r.message()); \
  auto var = std::move(var##_r).value()

Result<DirGraph> decode_topology_payload(std::string_view payload, const DecodeBudget& budget) {
  if (auto refused = metadata::admit_payload(payload.size(), payload.size()))
    return invalid_data("binary payload envelope is invalid: " + refused->to_string());
  SharedInterner interner = make_interner();
  PostcardReader r(as_bytes(payload));

  // Each live node's record, read whole before the slot table is laid out
  // (the vacant slots come after the nodes in the payload).
  using NodeIn = storage::NodeRecord;
  // Each count is judged, with what the counts before it hold, before room
  // is made for it.
  std::uint64_t held = payload.size();
  auto admit = [&](std::uint64_t count, std::uint64_t bytes_each, std::string_view what) -> Result<void> {
    held = saturating_add(held, saturating_mul(count, bytes_each));
    return budget.admit(held, "topology", what);
  };
  std::vector<NodeIn> nodes;
  TOPO_READ(live_count, r.read_length(3));
  TESSEL_TRY(
      admit(live_count, sizeof(NodeIn) + storage::HeapGraph::node_slot_bytes(), fmt::format("{} nodes", live_count)));
  nodes.reserve(std::min<std::size_t>(live_count, 262144));
  // Nodes of one type mostly come together: their type's name is entered once.
  RecentNames node_types;
  for (std::size_t i = 0; i < live_count; ++i) {
    TOPO_READ(id, decode_value_postcard(r));
    TOPO_READ(title, decode_value_postcard(r));
    TOPO_READ(type_name, r.read_str());
    TOPO_READ(type, node_types.enter(type_name, interner));
    TOPO_READ(prop_count, r.read_length(2));
    if (prop_count != 0) return decode_failure("node records carry no properties in this section");
    nodes.push_back(NodeIn{std::move(id), std::move(title), type, std::vector<storage::KeyValue>{}});
  }
  TOPO_READ(vacant_count, r.read_length(1));
  TESSEL_TRY(admit(vacant_count, sizeof(std::uint32_t) + storage::HeapGraph::node_slot_bytes(),
                   fmt::format("{} vacant node slots", vacant_count)));
  std::vector<std::uint32_t> vacant;
  vacant.reserve(std::min<std::size_t>(vacant_count, 262144));
  for (std::size_t i = 0; i < vacant_count; ++i) {
    TOPO_READ(v, r.read_varint_u32());
    vacant.push_back(v);
  }
  std::uint64_t slots = static_cast<std::uint64_t>(live_count) + vacant_count;
  if (slots > 4294967294ULL) return decode_failure("node slot count exceeds 4294967294");
  for (std::size_t i = 0; i < vacant.size(); ++i) {
    if ((i > 0 && vacant[i] <= vacant[i - 1]) || vacant[i] >= slots)
      return decode_failure(fmt::format("invalid vacant node slot {}", vacant[i]));
  }
  TOPO_READ(kind, r.read_varint_u32());
  if (kind > 1) return decode_failure(fmt::format("unknown edge kind {}", kind));
  TOPO_READ(edge_slots, r.read_length(1));
  TESSEL_TRY(admit(edge_slots, sizeof(EdgeIndex) + storage::HeapGraph::edge_slot_bytes(),
                   fmt::format("{} relationship slots", edge_slots)));

  // The slot table: placeholders fill vacant slots and are removed once every
  // slot is taken, so that slot k holds what slot k held when saved. Every
  // slot took at least one byte of the payload, which bounds the room asked for.
  DirGraph g = DirGraph::from_backend(storage::GraphBackend::memory());
  g.interner = interner;
  g.backend.heap_mut().graph.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(slots, payload.size())),
                                     std::min<std::size_t>(edge_slots, r.remaining()));
  std::vector<bool> is_vacant(slots, false);
  for (std::uint32_t v : vacant) is_vacant[v] = true;
  std::size_t next_live = 0;
  std::optional<NodeIndex> anchor;
  for (std::uint64_t k = 0; k < slots; ++k) {
    NodeIndex got = TESSEL_TRY(storage::backend_add_node(
        g.backend, is_vacant[k] ? storage::NodeRecord{Value::null(), Value::null(), InternedKey{},
                                                      std::vector<storage::KeyValue>{}}
                                : std::move(nodes[next_live++])));
    TESSEL_CHECK(got == k, "fresh slot table hands out slots in order");
    if (!is_vacant[k] && !anchor) anchor = got;
  }
  nodes.clear();
  nodes.shrink_to_fit();

  // Relationships take their slots in file order as they are read, and the
  // adjacency lists are linked once all are in; a vacant slot holds a
  // placeholder until just before the linking.
  storage::HeapGraph& heap = g.backend.heap_mut().graph;
  std::vector<EdgeIndex> vacant_edges;
  RecentNames relationship_types;
  RecentNames property_keys;
  for (std::size_t i = 0; i < edge_slots; ++i) {
    TOPO_READ(present, r.read_option_tag());
    if (!present) {
      if (!anchor) return decode_failure(fmt::format("vacant relationship slot {} in a graph without nodes", i));
      EdgeIndex placeholder =
          TESSEL_TRY(heap.append_edge_unlinked(*anchor, *anchor, storage::EdgeRecord{{}, InternedKey{}}));
      vacant_edges.push_back(placeholder);
      continue;
    }
    TOPO_READ(src, r.read_varint_u32());
    TOPO_READ(tgt, r.read_varint_u32());
    if (src >= slots || tgt >= slots) return decode_failure(fmt::format("invalid edge endpoint {} -> {}", src, tgt));
    if (is_vacant[src] || is_vacant[tgt]) return decode_failure(fmt::format("edge {} joins a vacant node slot", i));
    // Most relationships repeat the type of the one before: that name is
    // checked and entered once.
    TOPO_READ(name, r.read_str());
    TOPO_READ(conn, relationship_types.enter(name, interner));
    TOPO_READ(prop_count, r.read_length(2));
    storage::EdgeRecord rec{{}, conn};
    if (prop_count != 0) rec.properties.reserve(std::min<std::size_t>(prop_count, r.remaining() / 2));
    for (std::size_t p = 0; p < prop_count; ++p) {
      TOPO_READ(key_name, r.read_str());
      TOPO_READ(key, property_keys.enter(key_name, interner));
      TOPO_READ(value, decode_value_postcard(r));
      rec.properties.emplace_back(key, std::move(value));
    }
    TESSEL_TRY(heap.append_edge_unlinked(src, tgt, std::move(rec)));
  }
  // Placeholders leave before anything is linked: each removal is then one
  // step, where removing them from the anchor's linked lists would cost a
  // walk of the whole list per placeholder.
  for (EdgeIndex e : vacant_edges) storage::backend_remove_edge(g.backend, e);
  heap.link_all_edges();
  if (!r.at_end()) {
    metadata::BinaryCodecError trailing{metadata::BinaryCodecError::TrailingBytes{r.remaining()}};
    return invalid_data("binary deserialization failed: " + trailing.to_string());
  }
  // Names met among the relationships were entered after the graph took its
  // copy of the interner.
  g.interner = std::move(interner);
  for (std::uint32_t v : vacant) TESSEL_TRY(storage::backend_remove_node(g.backend, v));
  return g;
}

// --- column sections ------------------------------------------------------------

namespace {

// Refuses a column name longer than its 16-bit length field, never cut short.
Result<void> check_column_name(std::string_view type, std::string_view name) {
  if (name.size() > kMaxNameBytes) {
    return other_error(fmt::format("column name of node type '{}' is {} bytes; a graph file records at most {}", type,
                                   name.size(), kMaxNameBytes));
  }
  return {};
}

// One entry: name, type word, data length (patched after the data), data.
Result<void> put_entry(std::string& out, std::string_view type, std::string_view name, const ColumnRows& rows) {
  TESSEL_TRY(check_column_name(type, name));
  std::string_view word = packed_word_for(rows);
  std::string delta;
  if (word == "int64" && encode_int64_delta(rows, delta)) word = "int64d";
  const std::size_t length_at = storage::packed_entry_open(out, name, word);
  if (word == "int64d")
    out.append(delta);
  else
    put_column_data(out, word, rows);
  storage::packed_entry_close(out, length_at);
  return {};
}

// The overflow column being written: offsets (first 0, one more per row) and
// the row records.
struct OverflowOut {
  std::string offsets = std::string(8, '\0');
  std::string data;
  bool any = false;
};

// Writes the row's overflow record: the entries of its store's overflow part
// whose key has no column in the row's layer, that the node type declares
// (so a reader can name the key) and that have an overflow form. Their keys
// go to `kept`; every other property travels in a column.
Result<void> keep_overflow_row(const DirGraph& g, NodeIndex n, const PropertyTypeMap& declared, OverflowOut& out,
                               std::vector<InternedKey>& kept) {
  std::string record;
  auto view = storage::resolve_node_view(g.backend, n);
  if (view && view->is_columnar()) {
    auto at = storage::column_store_resolve(*view->store, view->row);
    if (at && at->layer->overflow_offsets && at->layer->overflow_data) {
      // The record keeps its own entry count (at most 65535; the rest go to
      // columns).
      for (const auto& [key, value] : storage::column_store_overflow_entries(*at->layer, at->local)) {
        if (value.is_null()) continue;
        if (std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
        if (at->layer->key_slots && at->layer->key_slots->slot_of(key)) continue;
        const std::string* name = g.interner->find(key);
        if (name == nullptr || !declared.contains(*name)) continue;
        if (!storage::overflow_append_entry(record, key, value)) continue;
        kept.push_back(key);
      }
      if (!kept.empty()) out.any = true;
    }
  }
  out.data.append(record);
  put_le(out.offsets, out.data.size(), 8);
  return {};
}

// The packed store built node by node from every property the nodes hold,
// wherever it is kept.
Result<PackedType> pack_by_rows(const DirGraph& g, const std::string& type, const std::vector<NodeIndex>& nodes) {
  const StringInterner& interner = *g.interner;
  // Columns in name order; a row without a value holds none.
  std::map<std::string, ColumnRows> columns;
  ColumnRows ids, titles;
  auto declared_types = g.node_type_metadata->find(type);
  const PropertyTypeMap* declared = declared_types == g.node_type_metadata->end() ? nullptr : &declared_types->second;
  OverflowOut overflow;
  std::vector<InternedKey> overflow_keys;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    NodeIndex n = nodes[row];
    ids.push_back(storage::backend_node_id(g.backend, n));
    titles.push_back(storage::backend_node_title(g.backend, n));
    overflow_keys.clear();
    if (declared != nullptr) TESSEL_TRY(keep_overflow_row(g, n, *declared, overflow, overflow_keys));
    for (auto& [key, value] : node_properties(g, n)) {
      if (value.is_null()) continue;
      if (std::find(overflow_keys.begin(), overflow_keys.end(), key) != overflow_keys.end()) continue;
      std::string name = TESSEL_TRY(interned_name_owned(interner, key));
      auto& col = columns[name];
      col.resize(nodes.size());
      col[row] = std::move(value);
    }
  }
  const bool with_overflow = overflow.any;
  const std::size_t entry_count = columns.size() + 2 + (with_overflow ? 2 : 0);
  if (entry_count > kMaxPackedColumns) return other_error("packed column store declares too many columns");
  PackedType out;
  put_le(out.payload, entry_count, 4);
  for (auto& [name, rows] : columns) {
    rows.resize(nodes.size());
    TESSEL_TRY(put_entry(out.payload, type, name, rows));
    out.words.emplace(name, std::string(packed_word_for(rows)));
  }
  TESSEL_TRY(put_entry(out.payload, type, "__id__", ids));
  TESSEL_TRY(put_entry(out.payload, type, "__title__", titles));
  if (with_overflow) {
    storage::put_packed_entry(out.payload, "__overflow_offsets__", "raw", overflow.offsets);
    storage::put_packed_entry(out.payload, "__overflow_data__", "raw", overflow.data);
  }
  return out;
}

// The framing of a buffered entry (name, word, data length) at the end of
// `out`; the entry's data follows it as a piece of its own.
Result<void> put_buffered_head(std::string& out, std::string_view type, std::string_view name,
                               const BufferedEntry& entry) {
  TESSEL_TRY(check_column_name(type, name));
  const std::size_t length_at = storage::packed_entry_open(out, name, entry.word);
  store_le_at(out, length_at, entry.size(), 8);
  return {};
}

// Runs body over [0, n) in ranges of `grain` on the query pool.
void on_pool_in_ranges(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  run_in_query_pool([&] { parallel_detail::for_each_range(n, grain, body); });
}
constexpr std::size_t kPackRowsPerRange = std::size_t{1} << 16;

// The same store written from the columns' buffers, for a store in one
// plain layer (no tail, mapped base, overflow part or null overlay) that
// holds every node's row, ids and titles included: the bytes pack_by_rows
// would write. The nodes' rows are gathered when they are not the store's
// rows in order (rows of removed nodes, rows placed by records). A column of
// a kind without a buffer form, and an id or title column some node lacks a
// value in, is written cell by cell. None for a store laid out any other way.
std::optional<Result<PackedType>> pack_from_buffers(const DirGraph& g, const std::string& type,
                                                    const std::vector<NodeIndex>& nodes,
                                                    std::span<const PreparedColumnStore> prepared) {
  const InternedKey type_key = name_key(type);
  const storage::SharedColumnStore* shared = storage::column_store_for_type(g.backend, type_key);
  for (const PreparedColumnStore& p : prepared)
    if (p.type == type_key && shared != nullptr && shared->get() == p.source.get()) shared = &p.prepared;
  if (shared == nullptr) return std::nullopt;
  const storage::ColumnStore& store = **shared;
  const auto rows = static_cast<std::uint32_t>(nodes.size());
  if (store.tail || store.mapped_base || store.overflow_offsets || store.overflow_data || store.null_overlay ||
      !store.key_slots || store.columns.size() != store.key_slots->keys.size())
    return std::nullopt;
  // Each node's row of the store: in node order when the store holds just
  // the nodes' rows in order, else gathered (rows of removed nodes left out).
  std::vector<std::uint32_t> placed(rows);
  bool in_order = store.row_count == rows;
  // A disk graph's rows come from its node slots, no record made per node.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  auto plain_row = [&](NodeIndex n) -> std::optional<std::uint32_t> {
    if (disk != nullptr) return storage::disk_storage_plain_row(*disk, n);
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
    if (rec == nullptr || !rec->id.is_null() || !rec->title.is_null()) return std::nullopt;
    return rec->row();
  };
  // Read in one pass over the node slots when the nodes ascend.
  const bool batched = disk != nullptr && storage::disk_storage_plain_rows(*disk, nodes, placed);
  // The nodes' rows are read in ranges side by side (one node slot each);
  // a disk graph's in one.
  std::atomic<bool> plain{true}, ascending{in_order};
  const std::size_t node_grain = disk != nullptr ? std::max<std::size_t>(rows, 1) : kPackRowsPerRange;
  on_pool_in_ranges(rows, node_grain, [&](std::size_t begin, std::size_t end) {
    bool range_in_order = true;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t row = placed[i];
      if (!batched) {
        const std::optional<std::uint32_t> at = plain_row(nodes[i]);
        if (!at) {
          plain.store(false, std::memory_order_relaxed);
          return;
        }
        row = *at;
      }
      if (row >= store.row_count || (row < store.removed_rows.size() && store.removed_rows[row] != 0)) {
        plain.store(false, std::memory_order_relaxed);
        return;
      }
      placed[i] = row;
      range_in_order = range_in_order && row == i;
    }
    if (!range_in_order) ascending.store(false, std::memory_order_relaxed);
  });
  if (!plain.load()) return std::nullopt;
  in_order = ascending.load();
  auto buffered = [&](const storage::TypedColumn& column) {
    return in_order ? entry_from_column(column, rows) : entry_from_column_rows(column, store.row_count, placed);
  };
  auto cells_of = [&](const storage::TypedColumn& column) {
    ColumnRows cells(rows);
    for (std::uint32_t r = 0; r < rows; ++r) cells[r] = storage::typed_column_get(column, placed[r]);
    return cells;
  };
  // The id and title entries are written from the store only when every
  // node has one there (for a node without, the node-by-node writer reads
  // what the node shows instead): the store's first rows in one pass over
  // their null flags when the nodes hold them in order, else the gathered
  // rows in ranges side by side.
  if (!store.id_column || !store.title_column) return std::nullopt;
  auto every_row_has = [&](const storage::TypedColumn& column) {
    if (in_order) return storage::typed_column_has_rows_below(column, rows);
    std::atomic<bool> all{true};
    on_pool_in_ranges(rows, kPackRowsPerRange, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        if (!storage::typed_column_has(column, placed[r])) {
          all.store(false, std::memory_order_relaxed);
          return;
        }
      }
    });
    return all.load();
  };
  if (!every_row_has(*store.id_column) || !every_row_has(*store.title_column)) return std::nullopt;
  // Every column's entry, then the id's and the title's, made from the
  // buffers side by side (each reads its own column); a column of a kind
  // without a buffer form is written cell by cell afterwards.
  std::vector<const storage::TypedColumn*> sources;
  sources.reserve(store.columns.size() + 2);
  for (const storage::SharedColumn& column : store.columns) sources.push_back(column.get());
  sources.push_back(store.id_column.get());
  sources.push_back(store.title_column.get());
  std::vector<std::optional<BufferedEntry>> entries(sources.size());
  on_pool_in_ranges(sources.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i] = buffered(*sources[i]);
  });
  auto id_or_title = [&](std::size_t at) {
    if (entries[at]) return std::variant<BufferedEntry, ColumnRows>(std::move(*entries[at]));
    return std::variant<BufferedEntry, ColumnRows>(cells_of(*sources[at]));
  };
  auto id = id_or_title(store.columns.size());
  auto title = id_or_title(store.columns.size() + 1);
  // Framing bytes gather in `out.payload` (the first piece) or in the last
  // piece; a buffered entry's data is moved in as a piece of its own.
  auto put_column = [&](PackedType& out, std::string_view name,
                        std::variant<BufferedEntry, ColumnRows>& column) -> Result<void> {
    std::string& framing = out.more.empty() ? out.payload : std::get<std::string>(out.more.back());
    if (auto* entry = std::get_if<BufferedEntry>(&column)) {
      TESSEL_TRY(put_buffered_head(framing, type, name, *entry));
      for (EntryPiece& piece : entry->pieces) out.more.push_back(std::move(piece));
      out.more.emplace_back(std::string());
      return {};
    }
    return put_entry(framing, type, name, std::get<ColumnRows>(column));
  };

  auto pack = [&]() -> Result<PackedType> {
    // Columns in name order; a column without a value is not written.
    std::map<std::string, std::variant<BufferedEntry, ColumnRows>> columns;
    for (std::size_t slot = 0; slot < store.columns.size(); ++slot) {
      const storage::TypedColumn& column = *store.columns[slot];
      std::string name = TESSEL_TRY(interned_name_owned(*g.interner, store.key_slots->keys[slot]));
      if (entries[slot]) {
        if (entries[slot]->any) columns.emplace(std::move(name), std::move(*entries[slot]));
        continue;
      }
      ColumnRows cells = cells_of(column);
      const bool any = std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.has_value(); });
      if (any) columns.emplace(std::move(name), std::move(cells));
    }
    const std::size_t entry_count = columns.size() + 2;
    if (entry_count > kMaxPackedColumns) return other_error("packed column store declares too many columns");
    PackedType out;
    put_le(out.payload, entry_count, 4);
    for (auto& [name, column] : columns) {
      if (const auto* entry = std::get_if<BufferedEntry>(&column))
        out.words.emplace(name, std::string(entry->logical));
      else
        out.words.emplace(name, std::string(packed_word_for(std::get<ColumnRows>(column))));
      TESSEL_TRY(put_column(out, name, column));
    }
    TESSEL_TRY(put_column(out, "__id__", id));
    TESSEL_TRY(put_column(out, "__title__", title));
    return out;
  };
  return pack();
}

}  // namespace

namespace {

// Packs the sections one type at a time, each handed to `packed` (its
// index, its store) once its descriptor is in `result`; a reused section
// is described only.
Result<void> pack_each_section(const DirGraph& g, bool from_buffers, std::span<const PreparedColumnStore> prepared,
                               const ReuseColumnSection& reuse, ColumnSections& result,
                               absl::FunctionRef<Result<void>(std::size_t, PackedType)> packed) {
  const std::shared_ptr<const SavedNodeGroups> groups = node_groups_to_save(g);
  for (const auto& [type, group] : groups_by_type_name(g, groups->groups)) {
    const std::vector<NodeIndex>& nodes = group->nodes;
    metadata::PortableColumnSection desc;
    desc.type_name = type;
    desc.row_count = static_cast<std::uint32_t>(nodes.size());
    const std::size_t at = result.descriptors.size();
    result.stored.emplace_back();
    result.digests.push_back(0);
    if (reuse && reuse(type, nodes.size())) {
      result.reused.push_back(at);
      result.descriptors.push_back(std::move(desc));
      continue;
    }
    std::optional<Result<PackedType>> fast;
    if (from_buffers) fast = pack_from_buffers(g, type, nodes, prepared);
    PackedType made = fast ? TESSEL_TRY(std::move(*fast)) : TESSEL_TRY(pack_by_rows(g, type, nodes));
    for (auto& [name, word] : made.words) desc.columns.emplace(name, std::move(word));
    result.descriptors.push_back(std::move(desc));
    TESSEL_TRY(packed(at, std::move(made)));
  }
  return ok();
}

Result<void> compress_packed_section(ColumnSections& result, std::size_t at, const PackedType& made,
                                     FrameReuse* frames) {
  std::vector<std::string_view> pieces{made.payload};
  for (const EntryPiece& piece : made.more)
    pieces.push_back(std::visit([](const auto& p) { return std::string_view(p); }, piece));
  result.stored[at] = TESSEL_TRY(compress_section_frames(pieces, &result.digests[at], frames));
  result.descriptors[at].compressed_size = result.stored[at].size();
  return ok();
}

}  // namespace

Result<ColumnSections> encode_column_sections(const DirGraph& g, bool from_buffers,
                                              std::span<const PreparedColumnStore> prepared,
                                              const ReuseColumnSection& reuse, FrameReuse* frames) {
  // Each store is compressed as soon as it is packed: one type's packed copy
  // is held at a time.
  ColumnSections result;
  TESSEL_TRY(pack_each_section(g, from_buffers, prepared, reuse, result, [&](std::size_t at, PackedType made) {
    return compress_packed_section(result, at, made, frames);
  }));
  return result;
}

Result<void> for_each_packed_column_section(
    const DirGraph& g, std::span<const PreparedColumnStore> prepared, const ReuseColumnSection& reuse,
    absl::FunctionRef<Result<void>(const metadata::PortableColumnSection&, PackedType)> packed) {
  ColumnSections described;
  return pack_each_section(g, true, prepared, reuse, described, [&](std::size_t at, PackedType made) {
    return packed(described.descriptors[at], std::move(made));
  });
}

Result<PackedColumnSections> pack_column_sections(const DirGraph& g) {
  PackedColumnSections out;
  TESSEL_TRY(pack_each_section(g, true, {}, {}, out.sections, [&](std::size_t at, PackedType made) -> Result<void> {
    out.packed.emplace_back(at, std::move(made));
    return ok();
  }));
  return out;
}

Result<ColumnSections> compress_column_sections(PackedColumnSections packed, FrameReuse* frames) {
  ColumnSections result = std::move(packed.sections);
  for (auto& [at, made] : packed.packed) {
    TESSEL_TRY(compress_packed_section(result, at, made, frames));
    made = PackedType{};
  }
  return result;
}

namespace {

struct PackedEntry {
  std::string_view name;
  std::string_view word;
  std::string_view data;
};

Result<std::vector<PackedEntry>> scan_packed(std::string_view p) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return p.size() - pos >= n; };
  auto u16 = [&] {
    std::uint16_t v = static_cast<std::uint8_t>(p[pos]) | (static_cast<std::uint8_t>(p[pos + 1]) << 8);
    pos += 2;
    return v;
  };
  // A store cut short is malformed data: the read error is wrapped as such.
  auto short_read = [] { return invalid_data("invalid packed column store: failed to fill whole buffer"); };
  if (!need(4)) return short_read();
  std::uint32_t k = 0;
  std::memcpy(&k, p.data(), 4);
  pos = 4;
  if (k > kMaxPackedColumns) return invalid_data("packed column store declares too many columns");
  std::vector<PackedEntry> out;
  for (std::uint32_t i = 0; i < k; ++i) {
    PackedEntry e;
    if (!need(2)) return short_read();
    std::uint16_t nl = u16();
    if (!need(nl)) return short_read();
    e.name = p.substr(pos, nl);
    pos += nl;
    if (!need(2)) return short_read();
    std::uint16_t tl = u16();
    if (!need(tl)) return short_read();
    e.word = p.substr(pos, tl);
    pos += tl;
    if (!need(8)) return short_read();
    std::uint64_t d = 0;
    std::memcpy(&d, p.data() + pos, 8);
    if (d > std::uint64_t(-1) - 8 - pos) return invalid_data("packed column offset overflow");
    pos += 8;
    if (d > p.size() - pos) return invalid_data(fmt::format("packed column '{}' is truncated", e.name));
    e.data = p.substr(pos, d);
    pos += d;
    out.push_back(e);
  }
  return out;
}

// Gives the freshly filled store the overflow column read from the file. The
// offsets must cover every row; a row whose range is empty, reversed or past
// the data has no overflow properties, as the store reads it. Every key an
// entry names must be a name the graph knows, or the property could never be
// read or saved again.
Result<void> install_overflow(DirGraph& g, storage::ColumnStore& store, const metadata::PortableColumnSection& desc,
                              std::string_view offsets, std::string_view data) {
  const std::uint64_t want = (static_cast<std::uint64_t>(desc.row_count) + 1) * 8;
  if (offsets.size() != want)
    return invalid_data(fmt::format("packed column '{}.__overflow_offsets__' has {} bytes; expected {}", desc.type_name,
                                    offsets.size(), want));
  TESSEL_CHECK(!store.tail && store.row_count == desc.row_count, "a fresh store holds the section's rows");
  std::vector<std::uint64_t> offs(desc.row_count + 1);
  std::memcpy(offs.data(), offsets.data(), offsets.size());
  if (offs[0] != 0)
    return invalid_data(fmt::format("packed column '{}.__overflow_offsets__' does not start at 0", desc.type_name));
  // Keys the node type declares, by their interned key.
  std::map<std::uint64_t, std::string_view> declared;
  if (auto it = g.node_type_metadata->find(desc.type_name); it != g.node_type_metadata->end())
    for (const auto& [name, word] : it->second) declared.emplace(name_key(name).value, name);
  std::vector<std::string_view> used;
  for (std::uint32_t row = 0; row < desc.row_count; ++row) {
    auto record = storage::overflow_row_record(offsets, data, row);
    if (!record) continue;
    std::optional<std::uint64_t> unknown;
    storage::overflow_record_walk(*record, [&](InternedKey key, std::string_view) {
      if (unknown) return;
      auto found = declared.find(key.value);
      if (found == declared.end())
        unknown = key.value;
      else
        used.push_back(found->second);
    });
    if (unknown)
      return invalid_data(
          fmt::format("overflow record of '{}' row {} names property key {}, which the node type "
                      "does not declare",
                      desc.type_name, row, *unknown));
  }
  for (std::string_view name : used) TESSEL_TRY(intern_name(g.interner, name));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto offs_vec = TESSEL_TRY(storage::MmapOrVec<std::uint64_t>::from_values(offs));
  auto data_vec = TESSEL_TRY(storage::MmapOrVec<std::uint8_t>::from_values(bytes));
  store.overflow_offsets = make_cow<storage::MmapOrVec<std::uint64_t>>(std::move(offs_vec));
  store.overflow_data = make_cow<storage::MmapOrVec<std::uint8_t>>(std::move(data_vec));
  return {};
}

// The rows of a decoded column.
ColumnRows cells_of(DecodedColumn& column, std::uint32_t rows) {
  if (auto* cells = std::get_if<ColumnRows>(&column)) return std::move(*cells);
  const auto& typed = std::get<storage::TypedColumn>(column);
  ColumnRows out(rows);
  for (std::uint32_t r = 0; r < rows; ++r) out[r] = storage::typed_column_get(typed, r);
  return out;
}

// A typed column whose every row holds a value.
const storage::TypedColumn* gapless(const std::optional<DecodedColumn>& column) {
  if (!column) return nullptr;
  const auto* typed = std::get_if<storage::TypedColumn>(&*column);
  if (typed == nullptr) return nullptr;
  const bool full = std::visit(Overloaded{[](const storage::MixedColumn&) { return false; },
                                          [](const auto& c) {
                                            // No early exit: a loop the compiler vectorizes.
                                            std::uint8_t any = 0;
                                            for (std::uint8_t null : c.nulls.view()) any |= null;
                                            return any == 0;
                                          }},
                               typed->data);
  return full ? typed : nullptr;
}

using KeyedColumns = std::vector<std::pair<InternedKey, DecodedColumn>>;

// Cell r of a decoded column, null where it holds none.
Value decoded_cell(const DecodedColumn& column, std::size_t r) {
  if (const auto* cells = std::get_if<ColumnRows>(&column))
    return r < cells->size() ? (*cells)[r].value_or(Value::null()) : Value::null();
  return storage::typed_column_get(std::get<storage::TypedColumn>(column), static_cast<std::uint32_t>(r))
      .value_or(Value::null());
}

// The decoded ids or titles as the column the row-by-row fill would make of
// them: taken as they are when typed without a gap (`whole` tells which
// kinds qualify), else pushed one by one into a column of their own as that
// fill pushes them (nodes made without an id or title leave gaps; a title
// column of whole numbers and texts is mixed). None when the section has no
// such entry (that fill then reads the node records).
Result<std::optional<storage::TypedColumn>> filled_like_rows(
    std::optional<DecodedColumn>& column, std::size_t rows, bool (*whole)(const storage::TypedColumn&),
    Result<storage::TypedColumn> (*pushed)(std::size_t, absl::FunctionRef<Value(std::size_t)>)) {
  if (!column) return std::optional<storage::TypedColumn>();
  if (const storage::TypedColumn* full = gapless(column); full != nullptr && full->rows() == rows && whole(*full))
    return std::optional<storage::TypedColumn>(std::move(std::get<storage::TypedColumn>(*column)));
  const DecodedColumn& cells = *column;
  return std::optional<storage::TypedColumn>(
      TESSEL_TRY(pushed(rows, [&](std::size_t r) { return decoded_cell(cells, r); })));
}

// Gives a fresh store the section's columns whole, where that builds the
// store the row-by-row fill would: every column read into buffers of the
// kind the store gave its key, the ids and titles as that fill would push
// them (filled_like_rows). False, with nothing changed, otherwise.
Result<bool> fill_store_whole(storage::ColumnStore& store, KeyedColumns& columns, std::optional<DecodedColumn>& ids,
                              std::optional<DecodedColumn>& titles, std::size_t rows) {
  if (!ids || !titles) return false;
  if (store.row_count != 0 || store.tail || store.mapped_base || store.id_column || store.title_column ||
      !store.key_slots || store.columns.size() != store.key_slots->keys.size())
    return false;
  for (const auto& held : store.columns)
    if (held->rows() != 0) return false;
  std::vector<bool> taken(store.columns.size(), false);
  for (const auto& [key, column] : columns) {
    const auto* typed = std::get_if<storage::TypedColumn>(&column);
    auto slot = store.key_slots->slot_of(key);
    if (typed == nullptr || !slot || taken[*slot] || typed->type() != store.columns[*slot]->type()) return false;
    taken[*slot] = true;
  }
  std::optional<storage::TypedColumn> id = TESSEL_TRY(filled_like_rows(
      ids, rows, [](const storage::TypedColumn&) { return true; }, storage::column_store_pushed_id_column));
  std::optional<storage::TypedColumn> title = TESSEL_TRY(filled_like_rows(
      titles, rows,
      [](const storage::TypedColumn& t) {
        return t.type() == storage::ColumnType::Int64 || t.type() == storage::ColumnType::String;
      },
      storage::column_store_pushed_title_column));
  TESSEL_CHECK(id && title && id->rows() == rows && title->rows() == rows, "the ids and titles hold every row");
  std::vector<std::optional<storage::TypedColumn>> by_slot(store.columns.size());
  for (auto& [key, column] : columns)
    by_slot[*store.key_slots->slot_of(key)] = std::move(std::get<storage::TypedColumn>(column));
  TESSEL_TRY(storage::column_store_fill(store, std::move(by_slot), std::move(*id), std::move(*title),
                                        static_cast<std::uint32_t>(rows)));
  return true;
}

// Row k of a store filled whole belongs to the k-th node: the node records
// give up their own properties, ids and titles to it.
Result<void> bind_rows(storage::HeapGraph& heap, const std::vector<NodeIndex>& nodes) {
  std::atomic<bool> missing{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(nodes.size(), 16384, [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        storage::NodeRecord* rec = heap.node_mut(nodes[row]);
        if (rec == nullptr) {
          missing.store(true, std::memory_order_relaxed);
          continue;
        }
        rec->properties = storage::ColumnarRow{static_cast<std::uint32_t>(row)};
        rec->id = Value::null();
        rec->title = Value::null();
      }
    });
  });
  TESSEL_CHECK(!missing.load(), "listed node is live");
  return {};
}

// The row-by-row fill: each node's id, title and properties pushed in turn.
// Without a heap graph (a disk storage, whose slots already name their rows)
// the k-th node must land at row k.
Result<void> fill_store_by_rows(storage::HeapGraph* heap, storage::ColumnStore& store, KeyedColumns& decoded,
                                std::optional<DecodedColumn>& decoded_ids, std::optional<DecodedColumn>& decoded_titles,
                                const std::vector<NodeIndex>& nodes) {
  const auto count = static_cast<std::uint32_t>(nodes.size());
  std::vector<std::pair<InternedKey, ColumnRows>> columns;
  for (auto& [key, column] : decoded) columns.emplace_back(key, cells_of(column, count));
  std::optional<ColumnRows> ids, titles;
  if (decoded_ids) ids = cells_of(*decoded_ids, count);
  if (decoded_titles) titles = cells_of(*decoded_titles, count);
  std::vector<storage::KeyValue> props;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    storage::NodeRecord* rec = heap != nullptr ? heap->node_mut(nodes[row]) : nullptr;
    TESSEL_CHECK(heap == nullptr || rec != nullptr, "listed node is live");
    // Each decoded cell is read once: moved, not copied.
    Value id = ids ? std::move((*ids)[row]).value_or(Value::null()) : rec ? std::move(rec->id) : Value::null();
    Value title = titles ? std::move((*titles)[row]).value_or(Value::null())
                  : rec  ? std::move(rec->title)
                         : Value::null();
    props.clear();
    for (auto& [k, rows] : columns)
      if (rows[row]) props.emplace_back(k, std::move(*rows[row]));
    TESSEL_TRY(storage::column_store_push_id(store, id));
    TESSEL_TRY(storage::column_store_push_title(store, title));
    std::uint32_t got = TESSEL_TRY(storage::column_store_push_row(store, props));
    if (rec == nullptr) {
      if (got != row)
        return invalid_data(fmt::format("column row {} of node {} is not its rank {}", got, nodes[row], row));
      continue;
    }
    rec->properties = storage::ColumnarRow{got};
    rec->id = Value::null();
    rec->title = Value::null();
  }
  return {};
}

// The kind of a decoded column's cells: its own kind when it decoded into a
// typed column, else the one kind its values share ("mixed" for several);
// none when it holds no value.
std::optional<storage::ColumnType> saved_cells_kind(const DecodedColumn& column) {
  if (const auto* typed = std::get_if<storage::TypedColumn>(&column)) return typed->type();
  const ColumnRows& rows = std::get<ColumnRows>(column);
  if (std::none_of(rows.begin(), rows.end(), [](const std::optional<Value>& v) { return v.has_value(); }))
    return std::nullopt;
  return storage::column_type_of_name(packed_word_for(rows));
}

// Gives each column of a fresh store the kind of its saved cells. The store
// was made with the type's declared words, the kind of the value last written
// to each property, and a column of that kind takes the cells of a narrower
// kind by converting them (an integer read into a float column): a column
// that held integers and one float would come back holding floats alone.
void keep_saved_column_kinds(storage::ColumnStore& store, const KeyedColumns& columns) {
  if (store.row_count != 0 || store.tail || store.mapped_base || !store.key_slots) return;
  for (const auto& [key, column] : columns) {
    const std::optional<std::uint16_t> slot = store.key_slots->slot_of(key);
    if (!slot || *slot >= store.columns.size()) continue;
    const std::optional<storage::ColumnType> saved = saved_cells_kind(column);
    if (!saved || *saved == store.columns[*slot]->type()) continue;
    store.columns[*slot] = make_cow<storage::TypedColumn>(storage::typed_column_new(*saved));
  }
}

}  // namespace

// From this many rows on, a section's entries decode side by side.
constexpr std::uint32_t kSideBySideEntryRows = 65536;

DecodedColumnSection decode_column_section(std::string payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir) {
  auto held = std::make_shared<const std::string>(std::move(payload));
  const std::string_view bytes = *held;
  return decode_column_section(HeldPayload{std::move(held), bytes}, desc, budget, spill_dir);
}

DecodedColumnSection decode_column_section(HeldPayload payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir) {
  DecodedColumnSection out;
  out.payload = std::move(payload.owner);
  const std::string_view bytes = payload.bytes;
  auto fail = [&](GraphError e) {
    out.failure = std::move(e);
    return std::move(out);
  };
  auto entries = scan_packed(bytes);
  if (!entries.ok()) return fail(std::move(entries).error());
  for (const auto& e : *entries) {
    if (auto bad = storage::utf8_check(e.name)) return fail(invalid_data("invalid column name: " + bad->to_string()));
    if (auto bad = storage::utf8_check(e.word)) return fail(invalid_data("invalid type tag: " + bad->to_string()));
  }
  if (desc.row_count == 0) return out;
  // Every entry becomes a column of at least eight bytes a row: a section
  // whose entries are mostly absent rows compresses to next to nothing.
  const std::uint64_t cells = saturating_mul(entries->size(), desc.row_count);
  if (auto admitted = budget.admit(saturating_add(bytes.size(), saturating_mul(cells, 8)), "columns:" + desc.type_name,
                                   fmt::format("{} columns of {} rows", entries->size(), desc.row_count));
      !admitted.ok())
    return fail(std::move(admitted).error());
  auto is_overflow = [](const PackedEntry& e) {
    return e.name == "__overflow_offsets__" || e.name == "__overflow_data__";
  };
  // Straight into a column's buffers where the entry's kind allows; the
  // cell-by-cell reader takes the rest, faults included. The entries of a
  // large section decode side by side; the first fault in entry order is
  // the one reported, as when they decode one after another.
  std::vector<std::optional<Result<DecodedColumn>>> decoded(entries->size());
  auto decode_entry = [&](std::size_t i) {
    const PackedEntry& e = (*entries)[i];
    if (is_overflow(e)) return;
    auto spilled = column_from_entry_spilled(e.word, e.data, desc.row_count, spill_dir);
    if (!spilled.ok()) {
      decoded[i].emplace(std::move(spilled).error());
      return;
    }
    if (*spilled) {
      decoded[i].emplace(DecodedColumn{std::move(**spilled)});
      return;
    }
    if (auto whole = column_from_entry(e.word, e.data, desc.row_count)) {
      decoded[i].emplace(DecodedColumn{std::move(*whole)});
      return;
    }
    auto rows = read_column_data(e.name, e.word, e.data, desc.row_count);
    if (rows.ok())
      decoded[i].emplace(DecodedColumn{std::move(rows).value()});
    else
      decoded[i].emplace(std::move(rows).error());
  };
  if (entries->size() > 1 && desc.row_count >= kSideBySideEntryRows) {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(entries->size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) decode_entry(i);
      });
    });
  } else {
    for (std::size_t i = 0; i < entries->size(); ++i) decode_entry(i);
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const PackedEntry& e = (*entries)[i];
    if (is_overflow(e)) {
      if (e.word != "raw")
        return fail(invalid_data(fmt::format("packed column '{}' has unsupported type word '{}'", e.name, e.word)));
      (e.name == "__overflow_offsets__" ? out.overflow_offsets : out.overflow_data) = e.data;
      continue;
    }
    if (!decoded[i]) return fail(GraphError::internal("every column entry was decoded", TESSEL_HERE));
    if (!decoded[i]->ok()) return fail(std::move(*decoded[i]).error());
    DecodedColumn column = std::move(*decoded[i]).value();
    decoded[i].reset();
    if (e.name == "__id__")
      out.ids = std::move(column);
    else if (e.name == "__title__")
      out.titles = std::move(column);
    else
      out.columns.emplace_back(e.name, std::move(column));
  }
  return out;
}

std::string column_spill_dir(const std::string& spill_dir, std::size_t i) {
  return spill_dir.empty() ? std::string() : fmt::format("{}/type_{}", spill_dir, i);
}

Result<void> load_packed_column_sections(DirGraph& g, SectionCursor& cursor,
                                         const std::vector<metadata::PortableColumnSection>& sections,
                                         const std::string& spill_dir, const DecodeBudget& budget,
                                         std::vector<indexes::TypeGroup>* groups) {
  return load_decoded_column_sections(
      g, sections,
      [&](std::size_t i) -> Result<DecodedColumnSection> {
        const std::string section_name = "columns:" + sections[i].type_name;
        std::string_view stored = TESSEL_TRY(cursor.take(sections[i].compressed_size, section_name));
        std::string payload = TESSEL_TRY(decompress_section_frames(stored, kMaxSectionPayload, &budget, section_name));
        return decode_column_section(std::move(payload), sections[i], budget, column_spill_dir(spill_dir, i));
      },
      "", groups);
}

Result<void> load_decoded_column_sections(DirGraph& g, const std::vector<metadata::PortableColumnSection>& sections,
                                          absl::FunctionRef<Result<DecodedColumnSection>(std::size_t)> section_of,
                                          const std::string& spill_dir, std::vector<indexes::TypeGroup>* groups) {
  std::vector<indexes::TypeGroup> grouped =
      groups != nullptr && !groups->empty() ? std::move(*groups) : indexes::group_nodes_by_type(g.backend);
  const auto by_type = groups_by_type_name(g, grouped);
  // Per group: its nodes' records now name their rows and hold nothing else.
  std::vector<std::uint8_t> made_columnar(grouped.size(), 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& desc = sections[i];
    DecodedColumnSection decoded = TESSEL_TRY(section_of(i));
    auto it = by_type.find(desc.type_name);
    std::size_t n = it == by_type.end() ? 0 : it->second->nodes.size();
    if (desc.row_count != n)
      return invalid_data(fmt::format("column section {} for '{}' declares {} rows; topology has {}", i, desc.type_name,
                                      desc.row_count, n));
    if (decoded.failure) return std::move(*decoded.failure);
    if (n == 0) continue;
    const std::vector<NodeIndex>& nodes = it->second->nodes;
    const auto group_at = static_cast<std::size_t>(it->second - grouped.data());

    std::vector<std::pair<InternedKey, DecodedColumn>> columns;
    for (auto& [name, column] : decoded.columns)
      columns.emplace_back(TESSEL_TRY(intern_name(g.interner, name)), std::move(column));
    const std::optional<std::string_view>& overflow_offsets = decoded.overflow_offsets;
    const std::optional<std::string_view>& overflow_data = decoded.overflow_data;
    std::vector<InternedKey> keys;
    for (const auto& [k, _] : columns) keys.push_back(k);
    // Columns the head declares but the payload lacks still get their keys.
    std::vector<std::string> declared;
    for (const auto& [name, word] : desc.columns) declared.push_back(name);
    std::sort(declared.begin(), declared.end());
    for (const auto& name : declared) keys.push_back(TESSEL_TRY(intern_name(g.interner, name)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    TESSEL_TRY(register_property_keys(g, desc.type_name, keys));
    storage::ColumnStore* store = TESSEL_TRY(ensure_column_store_for_push(g, desc.type_name));
    TESSEL_CHECK(store != nullptr, "column store installed");
    keep_saved_column_kinds(*store, columns);
    // A disk storage's node slots name their rows already (checked once
    // every store is filled); a heap graph's records are bound here.
    storage::HeapGraph* heap = g.backend.innermost().disk() != nullptr ? nullptr : &g.backend.heap_mut().graph;
    if (TESSEL_TRY(fill_store_whole(*store, columns, decoded.ids, decoded.titles, nodes.size()))) {
      if (heap != nullptr) {
        if (!grouped[group_at].rows_numbered) TESSEL_TRY(bind_rows(*heap, nodes));
        grouped[group_at].rows_bound = true;
      }
    } else {
      TESSEL_TRY(fill_store_by_rows(heap, *store, columns, decoded.ids, decoded.titles, nodes));
    }
    if (heap != nullptr) made_columnar[group_at] = 1;
    if (overflow_offsets || overflow_data)
      TESSEL_TRY(install_overflow(g, *store, desc, overflow_offsets.value_or(""), overflow_data.value_or("")));
    if (!spill_dir.empty()) TESSEL_TRY(storage::column_store_spill(*store, fmt::format("{}/type_{}", spill_dir, i)));
  }
  // Every live node a row of its store: no record holds anything of its own.
  if (g.backend.innermost().disk() == nullptr) {
    std::size_t columnar = 0;
    for (std::size_t k = 0; k < grouped.size(); ++k)
      if (made_columnar[k] != 0) columnar += grouped[k].nodes.size();
    storage::HeapGraph& heap = g.backend.heap_mut().graph;
    if (columnar == heap.node_count()) heap.declare_node_slots_columnar();
  }
  if (groups != nullptr) *groups = std::move(grouped);
  return {};
}

}  // namespace tessel::graph_file
