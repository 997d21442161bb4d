/*
 * Turns a plain, gzip, zstd or bzip2 file into one stream of decoded bytes, which the caller pulls
 * with read(). open() picks the decoder from the file name's suffix and, for bzip2, from the
 * number of streams a scan finds. With two or more, threads decode separate streams while the
 * reading thread takes their pieces in file order; if there is one stream, or no thread can start,
 * read() decodes by itself. The threads and the reader share a mutex, a condition variable and the
 * number of the stream being read, which decides who may queue output.
 */
#include "graph/io/ntriples/ntriples_input.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "graph/parallel/usable_processors.h"
#include "platform/thread_storage.h"

namespace tessel::ntriples {

namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;
// The extra ten bytes are what is_stream_header() looks at, and successive windows overlap by that
// much. A full window settles the starts at offsets 0 to 65,535 and the next begins at 65,536, so
// a header lying across the boundary is found, and found once.
constexpr std::uint64_t kScanWindow = 65536 + 10;
// One GiB. A scan that gets this far with at most one stream found stops there. Streams after a
// single found one are still decoded, since read_bzip2() goes on from one stream to the next.
constexpr std::uint64_t kScanLimit = std::uint64_t{1} << 30;
// Decoded bzip2 output moves from the decoder threads in pieces this size;
// the streams after the one being read hold at most kDecodedAhead bytes.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
// One GiB, room for 256 full pieces.
constexpr std::size_t kDecodedAhead = std::size_t{1} << 30;

std::string system_text(int error) { return std::strerror(error); }

// A read of the file descriptor, retried when interrupted.
std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Leaves the descriptor's own position alone. Like read_some() it answers 0 at the end of the file
// and -1 with errno set on failure, and it may return fewer bytes than asked, so callers advance
// by the count returned.
std::ptrdiff_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Owns one file descriptor and closes it on destruction; -1 means none is held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The swap leaves the descriptor held before in other, whose destructor closes it.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

MessageOr<Fd> open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_text(fmt::format("Cannot open {}: {}", path, system_text(errno)));
  return Fd(fd);
}

// Needs ten readable bytes at p: four of header, the last a digit from 1 to 9, and the six-byte
// marker after it. Comparing the marker too makes a chance match inside compressed data far less
// likely.
bool is_stream_header(const unsigned char* p) {
  static constexpr unsigned char kBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static constexpr unsigned char kEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return false;
  return std::memcmp(p + 4, kBlock, 6) == 0 || std::memcmp(p + 4, kEnd, 6) == 0;
}

// Decodes one bzip2 stream (the whole byte range), handing its output on in
// pieces of about kPieceBytes; `emit` answers false to stop.
template <typename Emit>
MessageOr<void> decode_bz2_range(const std::string& path, std::uint64_t start, std::uint64_t end, Emit&& emit) {
  // Each call opens its own descriptor, so decoders on different threads share no file state.
  auto fd = open_read(path);
  if (!fd.ok()) return std::move(fd).failure();
  bz_stream bz{};
  if (const int init = BZ2_bzDecompressInit(&bz, 0, 0); init != BZ_OK)
    return fail_text(init == BZ_MEM_ERROR ? "bzip2 decoder ran out of memory" : "bzip2 decoder could not start");
  std::vector<char> in(kInputBuffer);
  std::vector<char> piece(kPieceBytes);
  std::size_t filled = 0;
  std::uint64_t at = start;
  int r = BZ_OK;
  while (r != BZ_STREAM_END) {
    if (bz.avail_in == 0) {
      // The input is used up before the stream's end: r is still BZ_OK, so the check after the
      // loop reports a stream that ends early.
      if (at >= end) break;
      const auto n =
          pread_some(fd->get(), in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), end - at)), at);
      if (n < 0) {
        BZ2_bzDecompressEnd(&bz);
        return fail_text(system_text(errno));
      }
      if (n == 0) break;
      at += static_cast<std::uint64_t>(n);
      bz.next_in = in.data();
      bz.avail_in = static_cast<unsigned>(n);
    }
    bz.next_out = piece.data() + filled;
    bz.avail_out = static_cast<unsigned>(piece.size() - filled);
    r = BZ2_bzDecompress(&bz);
    if (r != BZ_OK && r != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&bz);
      // A decoder that cannot get its block buffers is short of memory, not
      // reading damaged data.
      if (r == BZ_MEM_ERROR)
        return fail_text(fmt::format("bzip2 decoder ran out of memory in the stream at byte {}", start));
      return fail_text(fmt::format("bzip2 data error in the stream at byte {}", start));
    }
    filled = piece.size() - bz.avail_out;
    // A piece is handed on only when full, so a stream of 10 MiB decoded gives pieces of 4, 4 and
    // 2 MiB, the last one sent after the loop.
    if (filled == piece.size()) {
      if (!emit(std::move(piece))) {
        BZ2_bzDecompressEnd(&bz);
        // A refusal means the reading is being given up, so stopping here is not reported as an
        // error.
        return {};
      }
      // The vector was moved from and has to get its full size back before the decoder writes to
      // it.
      piece.assign(kPieceBytes, 0);
      filled = 0;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  if (r != BZ_STREAM_END) return fail_text(fmt::format("bzip2 stream at byte {} ends early", start));
  if (filled > 0) {
    piece.resize(filled);
    emit(std::move(piece));
  }
  return {};
}

// What the decoder threads of a many-stream bzip2 file share. Each worker
// claims the next stream and queues its decoded pieces for that stream; the
// reader takes the streams' pieces in file order. The stream being read
// always takes its worker's pieces (two at most waiting); the others wait
// while the streams ahead hold kDecodedAhead bytes, and no worker starts a
// stream more than `ahead` streams past the one being read, so decoded data
// stays bounded however large or small the streams are.
struct ParallelBz2 {
  struct StreamOutput {
    std::deque<std::vector<char>> pieces;
    bool finished = false;
    std::optional<std::string> error;
  };

  std::string path;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // Streams are claimed in rising order, so when a worker waits with stream i, each stream before
  // i already has a worker or is finished. That keeps the waits in decode_streams() from blocking
  // one another for good.
  std::atomic<std::size_t> next_claim{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ahead = 1;
  // Sized before the first thread starts and not resized afterwards, so a reference to an entry
  // stays valid. The path and the ranges are also complete by then and are read without the lock.
  std::vector<StreamOutput> outputs;  // guarded by mutex
  std::size_t turn = 0;               // the stream read next; guarded by mutex
  std::size_t queued_ahead = 0;       // bytes queued for streams after `turn`; guarded by mutex
  bool abort = false;                 // guarded by mutex
  // What ended a worker (memory that could not be had): raised again on the
  // reading thread by next(); guarded by mutex.
  std::exception_ptr escaped;

  // The body of each decoder thread. An exception leaving a std::thread would end the process, so
  // it is kept for the reader, and abort makes the other workers give up.
  void work() {
    try {
      decode_streams();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!escaped) escaped = std::current_exception();
      abort = true;
      changed.notify_all();
    }
  }

  void decode_streams() {
    for (;;) {
      const std::size_t i = next_claim.fetch_add(1);
      if (i >= ranges.size()) break;
      {
        std::unique_lock lock(mutex);
        // With ahead at 4 and turn at 10, streams 10 to 13 may be decoded, and a worker holding
        // stream 14 sleeps until turn reaches 11.
        changed.wait(lock, [&] { return abort || i < turn + ahead; });
        if (abort) break;
      }
      auto emit = [&](std::vector<char>&& piece) {
        std::unique_lock lock(mutex);
        // The stream being read is exempt from the shared budget: if later streams had filled it,
        // the worker the reader waits for could not queue its piece and nothing would move again.
        // As turn may change while a worker sleeps, the rule is chosen afresh at each wake-up.
        changed.wait(lock, [&] {
          return abort || (i == turn ? outputs[i].pieces.size() < 2 : queued_ahead + piece.size() <= kDecodedAhead);
        });
        if (abort) return false;
        // Decided under the same lock as the wait, so a piece is counted only while its stream is
        // still ahead; next() takes the count back when that stream's turn comes.
        if (i != turn) queued_ahead += piece.size();
        outputs[i].pieces.push_back(std::move(piece));
        changed.notify_all();
        return true;
      };
      auto decoded = decode_bz2_range(path, ranges[i].first, ranges[i].second, emit);
      std::lock_guard lock(mutex);
      if (!decoded.ok()) outputs[i].error = decoded.message();
      // A stream cut short by abort is marked finished as well, without an error. This is why
      // next() looks at escaped before it acts on finished.
      outputs[i].finished = true;
      changed.notify_all();
      if (abort) break;
    }
  }

  // The next piece in file order; none at the end. A stream's error comes
  // when its turn does.
  MessageOr<std::optional<std::vector<char>>> next() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (escaped) std::rethrow_exception(escaped);
      if (turn >= outputs.size()) return std::optional<std::vector<char>>();
      StreamOutput& out = outputs[turn];
      changed.wait(lock, [&] { return escaped || !out.pieces.empty() || out.finished; });
      if (escaped) continue;
      // Queued pieces go out before the error is looked at, so data decoded ahead of a fault still
      // reaches the reader.
      if (!out.pieces.empty()) {
        std::vector<char> piece = std::move(out.pieces.front());
        out.pieces.pop_front();
        changed.notify_all();
        return std::optional<std::vector<char>>(std::move(piece));
      }
      if (out.error) return fail_text(std::move(*out.error));
      turn += 1;
      // The stream that now has the turn leaves the shared budget with all it has queued: three
      // full pieces waiting there lower queued_ahead by 12 MiB. Without this the count would only
      // grow, and workers on later streams would end up blocked.
      if (turn < outputs.size())
        for (const auto& piece : outputs[turn].pieces) queued_ahead -= piece.size();
      changed.notify_all();
    }
  }

  // Makes the workers leave at their next wait or piece but does not join them. next() does not
  // watch abort while it waits, so it must not be called after this.
  void stop() {
    {
      std::lock_guard lock(mutex);
      abort = true;
    }
    changed.notify_all();
  }
};

}  // namespace

enum class InputKind : std::uint8_t { Plain, Gzip, Zstd, Bzip2, ParallelBzip2 };

// What one open input holds; kind decides which fields are in use. The parallel form works through
// parallel, workers and the chunk fields and leaves fd empty, while the other kinds read through
// fd.
struct NTriplesInput::State {
  InputKind kind = InputKind::Plain;
  std::string path;
  Fd fd;
  std::vector<char> in;
  bool eof = false;
  // No more decoded output: the gzip member has ended, or the parallel streams have ended or
  // failed. The other kinds do not set it.
  bool done = false;
  bool mid_unit = false;  // inside a gzip member, bzip2 stream or zstd frame
  z_stream gz{};
  bool gz_ready = false;
  bz_stream bz{};
  bool bz_ready = false;
  ZSTD_DStream* zstd = nullptr;
  ZSTD_inBuffer zin{};
  std::shared_ptr<ParallelBz2> parallel;
  std::vector<std::thread> workers;
  std::vector<char> chunk;
  std::size_t chunk_at = 0;

  // Only decoders that were started are ended. Workers must be told to stop before the join, or
  // one waiting for queue room would never return, and they must be joined because destroying a
  // joinable std::thread ends the process.
  ~State() {
    if (gz_ready) inflateEnd(&gz);
    if (bz_ready) BZ2_bzDecompressEnd(&bz);
    if (zstd) ZSTD_freeDStream(zstd);
    if (parallel) {
      parallel->stop();
      for (auto& t : workers)
        if (t.joinable()) t.join();
    }
  }

  // Refills the compressed input; false at its end.
  MessageOr<bool> refill(const char*& next, std::size_t& avail) {
    // The buffer is overwritten only once all of it has been used. next and avail are copies of
    // the decoder's input position, which the caller stores back afterwards.
    if (avail > 0) return true;
    if (eof) return false;
    const auto n = read_some(fd.get(), in.data(), in.size());
    if (n < 0) return fail_text(system_text(errno));
    if (n == 0) {
      eof = true;
      return false;
    }
    next = in.data();
    avail = static_cast<std::size_t>(n);
    return true;
  }

  // One gzip member is the input: whatever follows its end is not read.
  MessageOr<std::size_t> read_gzip(char* buffer, std::size_t size) {
    if (done) return std::size_t{0};
    gz.next_out = reinterpret_cast<Bytef*>(buffer);
    gz.avail_out = static_cast<uInt>(size);
    // Goes round until at least one byte is written, because an answer of 0 means the end; a call
    // that consumes only header bytes, for instance, writes nothing.
    while (gz.avail_out == size && !done) {
      const char* next = reinterpret_cast<const char*>(gz.next_in);
      std::size_t avail = gz.avail_in;
      auto more = refill(next, avail);
      if (!more.ok()) return std::move(more).failure();
      if (!*more) {
        // Tells a file that was cut off from an empty one, which gives 0 bytes and no error.
        if (mid_unit) return fail_text("gzip input ends inside a member");
        return std::size_t{0};
      }
      gz.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      gz.avail_in = static_cast<uInt>(avail);
      mid_unit = true;
      // Z_BUF_ERROR says only that no progress was possible with what was given, so it is let
      // through and the loop fetches more input.
      const int r = inflate(&gz, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        mid_unit = false;
        done = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return fail_text(fmt::format("gzip data error: {}", gz.msg ? gz.msg : "invalid data"));
      }
    }
    return size - gz.avail_out;
  }

  MessageOr<std::size_t> read_bzip2(char* buffer, std::size_t size) {
    bz.next_out = buffer;
    // The library counts in unsigned int, so a larger request is cut to 1 GiB and answered with a
    // short read.
    bz.avail_out = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const unsigned wanted = bz.avail_out;
    while (bz.avail_out == wanted) {
      const char* next = bz.next_in;
      std::size_t avail = bz.avail_in;
      auto more = refill(next, avail);
      if (!more.ok()) return std::move(more).failure();
      // A decoder restarted after the last stream meets the end of the file here with mid_unit
      // false, which is the normal end.
      if (!*more) {
        if (mid_unit) return fail_text("bzip2 input ends inside a stream");
        return std::size_t{0};
      }
      bz.next_in = const_cast<char*>(next);
      bz.avail_in = static_cast<unsigned>(avail);
      mid_unit = true;
      const int r = BZ2_bzDecompress(&bz);
      if (r == BZ_STREAM_END) {
        // Concatenated streams: start over on the bytes that follow.
        mid_unit = false;
        // The restart wipes bz, so the unread input and the free output space are saved and put
        // back. If 100 bytes of the next stream are already in the buffer, they are decoded next.
        char* rest = bz.next_in;
        const unsigned rest_len = bz.avail_in;
        char* out = bz.next_out;
        const unsigned out_len = bz.avail_out;
        BZ2_bzDecompressEnd(&bz);
        bz = bz_stream{};
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
          // The old decoder is ended and no new one exists, so the destructor must not end it
          // again.
          bz_ready = false;
          return fail_text("bzip2 decoder could not restart");
        }
        bz.next_in = rest;
        bz.avail_in = rest_len;
        bz.next_out = out;
        bz.avail_out = out_len;
      } else if (r != BZ_OK) {
        return fail_text(r == BZ_MEM_ERROR ? "bzip2 decoder ran out of memory" : "bzip2 data error");
      }
    }
    return wanted - bz.avail_out;
  }

  MessageOr<std::size_t> read_zstd(char* buffer, std::size_t size) {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos == 0) {
      const char* next = static_cast<const char*>(zin.src) + zin.pos;
      std::size_t avail = zin.size - zin.pos;
      auto more = refill(next, avail);
      if (!more.ok()) return std::move(more).failure();
      if (!*more) {
        if (mid_unit) return fail_text("zstd input ends inside a frame");
        return std::size_t{0};
      }
      zin = ZSTD_inBuffer{next, avail, 0};
      const std::size_t r = ZSTD_decompressStream(zstd, &out, &zin);
      if (ZSTD_isError(r)) return fail_text(fmt::format("zstd data error: {}", ZSTD_getErrorName(r)));
      // The answer is 0 once a frame is complete and flushed. The decoder starts on a following
      // frame by itself, so there is no restart as in read_bzip2().
      mid_unit = r != 0;
    }
    return out.pos;
  }

  MessageOr<std::size_t> read_parallel(char* buffer, std::size_t size) {
    // The chunk is kept between calls: with a 4 MiB piece and reads of 1 MiB, four calls copy from
    // it before the next piece is fetched.
    while (chunk_at >= chunk.size()) {
      if (done) return std::size_t{0};
      auto next = parallel->next();
      if (!next.ok()) {
        // next() has moved the error text out and is not asked again; a further read answers 0.
        done = true;
        return std::move(next).failure();
      }
      if (!*next) {
        done = true;
        return std::size_t{0};
      }
      chunk = std::move(**next);
      chunk_at = 0;
    }
    const std::size_t n = std::min(size, chunk.size() - chunk_at);
    std::memcpy(buffer, chunk.data() + chunk_at, n);
    chunk_at += n;
    return n;
  }
};

// These members are defined here because State is complete only in this file, and destroying the
// pointer to it needs the whole type. A moved-from input holds no state and must not be read.
NTriplesInput::NTriplesInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
NTriplesInput::NTriplesInput(NTriplesInput&&) noexcept = default;
NTriplesInput& NTriplesInput::operator=(NTriplesInput&&) noexcept = default;
NTriplesInput::~NTriplesInput() = default;

MessageOr<std::vector<std::uint64_t>> scan_bz2_streams(const std::string& path) {
  auto fd = open_read(path);
  if (!fd.ok()) return std::move(fd).failure();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_text(fmt::format("Cannot open {}: {}", path, system_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::uint64_t> starts;
  std::vector<unsigned char> window(kScanWindow);
  std::uint64_t at = 0;
  while (at < size) {
    const auto n = pread_some(fd->get(), reinterpret_cast<char*>(window.data()), window.size(), at);
    if (n < 0) return fail_text(fmt::format("Cannot open {}: {}", path, system_text(errno)));
    if (n == 0) break;
    const auto len = static_cast<std::uint64_t>(n);
    const bool last = at + len >= size;
    // Unless this is the last window, its final ten offsets are left to the next one. The last
    // window tests each offset with ten bytes from it on: with 30 bytes, p runs from 0 to 20.
    for (std::uint64_t p = 0; p + 10 <= len && (last || p < len - 10); ++p)
      if (is_stream_header(window.data() + p)) starts.push_back(at + p);
    if (last) break;
    const std::uint64_t next = at + len - 10;
    if (next >= kScanLimit && starts.size() <= 1) break;
    at = next;
  }
  return starts;
}

// The suffix match is case-sensitive, and a name with none of the known suffixes is read as plain
// bytes whatever it contains.
MessageOr<NTriplesInput> NTriplesInput::open(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->in.resize(kInputBuffer);
  if (path.ends_with(".bz2")) {
    auto starts = scan_bz2_streams(path);
    if (!starts.ok()) return std::move(starts).failure();
    // An empty .bz2 file fails here too.
    if (starts->empty()) return fail_text(fmt::format("Cannot open {}: {}: no bz2 stream header found", path, path));
    if (starts->size() >= 2) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return fail_text(fmt::format("Cannot open {}: {}", path, system_text(errno)));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::size_t n = starts->size();
      // The processors the load may run on (its affinity), not the machine's.
      const std::size_t cpus = usable_processor_count();
      // With 8 processors the cap is 6, with 4 or fewer it is 2. A file of three streams then gets
      // at most three workers.
      const std::size_t cap = std::max<std::size_t>(2, cpus > 2 ? cpus - 2 : 0);
      const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(n, cap));
      state->parallel = std::make_shared<ParallelBz2>();
      state->parallel->path = path;
      state->parallel->outputs.resize(n);
      state->parallel->ahead = 2 * workers;
      // A range reaches to the next stream's start, and the last one to the end of the file:
      // starts 0 and 900 in a file of 2,000 bytes give 0 to 900 and 900 to 2,000.
      for (std::size_t i = 0; i < n; ++i)
        state->parallel->ranges.emplace_back((*starts)[i], i + 1 < n ? (*starts)[i + 1] : size);
      state->kind = InputKind::ParallelBzip2;
      for (std::size_t w = 0; w < workers; ++w) {
        auto shared = state->parallel;
        std::thread decoder;
        // Fewer decoders when one cannot start: those that started take
        // every stream.
        if (!platform::start_thread(decoder, [shared] { shared->work(); })) break;
        state->workers.push_back(std::move(decoder));
      }
      if (!state->workers.empty()) return NTriplesInput(std::move(state));
      // No decoder thread to be had: the streams are decoded one after
      // another on the reading thread.
      state->parallel->stop();
      state->parallel.reset();
      state->kind = InputKind::Bzip2;
    } else {
      state->kind = InputKind::Bzip2;
    }
  } else if (path.ends_with(".gz")) {
    state->kind = InputKind::Gzip;
  } else if (path.ends_with(".zst") || path.ends_with(".zstd")) {
    state->kind = InputKind::Zstd;
  }
  auto fd = open_read(path);
  if (!fd.ok()) return std::move(fd).failure();
  state->fd = std::move(*fd);
  switch (state->kind) {
    case InputKind::Gzip:
      // 15 allows the largest window, and adding 16 makes zlib accept gzip framing only.
      if (inflateInit2(&state->gz, 15 + 16) != Z_OK) return fail_text("gzip decoder could not start");
      state->gz_ready = true;
      break;
    case InputKind::Bzip2:
      if (BZ2_bzDecompressInit(&state->bz, 0, 0) != BZ_OK) return fail_text("bzip2 decoder could not start");
      state->bz_ready = true;
      break;
    case InputKind::Zstd:
      state->zstd = ZSTD_createDStream();
      if (state->zstd == nullptr) return fail_text("zstd decoder error: out of memory");
      if (const std::size_t r = ZSTD_initDStream(state->zstd); ZSTD_isError(r))
        return fail_text(fmt::format("zstd decoder error: {}", ZSTD_getErrorName(r)));
      break;
    default: break;
  }
  return NTriplesInput(std::move(state));
}

MessageOr<std::size_t> NTriplesInput::read(char* buffer, std::size_t size) {
  State& s = *state_;
  // The gzip, bzip2 and zstd readers loop until a byte is written, which could not happen without
  // room for one.
  if (size == 0) return std::size_t{0};
  switch (s.kind) {
    case InputKind::Gzip: return s.read_gzip(buffer, size);
    case InputKind::Bzip2: return s.read_bzip2(buffer, size);
    case InputKind::Zstd: return s.read_zstd(buffer, size);
    case InputKind::ParallelBzip2: return s.read_parallel(buffer, size);
    // Plain bytes go straight into the caller's buffer, and the 0 from the system call at the end
    // of the file serves as the end here too.
    case InputKind::Plain: {
      const auto n = read_some(s.fd.get(), buffer, size);
      if (n < 0) return fail_text(system_text(errno));
      return static_cast<std::size_t>(n);
    }
  }
  return std::size_t{0};
}

}  // namespace tessel::ntriples
