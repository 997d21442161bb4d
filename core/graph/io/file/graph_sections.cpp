// The zstd framing every section of a graph file shares: one frame, or one
// frame per kSectionFrameBytes of payload, each recording its content size
// and checksum (graph_sections.h), compressed and decompressed side by side;
// and the decode budget that bounds what a load holds.
#include "graph/io/file/graph_sections.h"

#include "datatypes/binary_codec.h"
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
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/graph_sections_detail.h"
#include "graph/io/file/load_estimate.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/slot_table.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

using namespace sections_detail;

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

namespace sections_detail {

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

}  // namespace sections_detail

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

namespace sections_detail {

namespace {

// Refuses `size` bytes of payload over the limit or the budget's ceiling.
Result<void> admit_output(std::uint64_t size, std::uint64_t limit, const DecodeBudget* budget, std::string_view name) {
  if (size > limit) return invalid_data(fmt::format("decompressed section exceeds the {} byte load limit", limit));
  if (budget != nullptr && budget->ceiling.has_value())
    TESSEL_TRY(budget->admit(size, name, "its decompressed payload"));
  return ok();
}

}  // namespace

}  // namespace sections_detail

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

namespace sections_detail {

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

}  // namespace sections_detail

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

namespace sections_detail {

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

}  // namespace sections_detail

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

namespace sections_detail {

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

}  // namespace sections_detail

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

}  // namespace tessel::graph_file
