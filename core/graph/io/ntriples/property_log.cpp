// The property log's writer and reader (property_log.h lays out the stream:
// "TPRL", version 2, then per entity u64 type key, u32 node index, u32
// payload length and the postcard payload).
#include "graph/io/ntriples/property_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "graph/io/ntriples/label_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/io/ntriples/column_plan.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::ntriples {

using namespace column_plan;

namespace column_plan {

namespace {

// The property log (property_log.h): the build directory's second stream,
// beside the label journal.
constexpr std::size_t kLogWriteBuffer = 1024 * 1024;

// Room for the output of one compressor call; when more comes out, write_compressed takes further
// turns.
constexpr std::size_t kLogCompressedBuffer = 32 * 1024;

// Serves twice: as the number of bytes asked of the file at a time, and as the smallest step by
// which next() grows its payload buffer.
constexpr std::size_t kLogReadInput = 131075;

// The decoder refuses a frame whose window is larger than 2^26 bytes (64 MiB), which bounds the
// memory a damaged log can claim.
constexpr int kLogWindowLogMax = 26;

// To be called right after the failed call, before another one can change errno.
std::string log_errno_text() { return std::strerror(errno); }

// write may take only part of the data: if 600 of 1000 bytes go out, the next turn offers the
// remaining 400. An interrupted call is repeated, and a size of 0 succeeds without a call.
MessageOr<void> log_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_text(log_errno_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

}  // namespace column_plan

// Frees the stream and the descriptor on all ways out, including a create that fails halfway. It
// writes nothing: bytes still held in the compressor or in file_buffer reach the file only through
// finish().
struct PropertyLogWriter::State {
  int fd = -1;
  ZSTD_CStream* zstd = nullptr;
  std::string file_buffer;  // compressed bytes waiting for the file
  std::vector<char> out;
  std::vector<std::uint8_t> record;
  ~State() {
    if (zstd != nullptr) ZSTD_freeCStream(zstd);
    if (fd >= 0) ::close(fd);
  }
};

// The special members are defined here, where State is a complete type and can be destroyed.
PropertyLogWriter::PropertyLogWriter() = default;

PropertyLogWriter::PropertyLogWriter(PropertyLogWriter&&) noexcept = default;

PropertyLogWriter& PropertyLogWriter::operator=(PropertyLogWriter&&) noexcept = default;

PropertyLogWriter::~PropertyLogWriter() = default;

MessageOr<PropertyLogWriter> PropertyLogWriter::create(const std::string& path) {
  PropertyLogWriter w;
  w.path_ = path;
  w.state_ = std::make_unique<State>();
  // O_EXCL makes an existing file an error instead of overwriting it, and only the owner may read
  // or write the new one.
  w.state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (w.state_->fd < 0) return fail_text("Failed to create property log: " + log_errno_text());
  w.state_->zstd = ZSTD_createCStream();
  if (w.state_->zstd == nullptr) return fail_text("Failed to create property log: zstd stream");
  ZSTD_CCtx_setParameter(w.state_->zstd, ZSTD_c_compressionLevel, 1);
  w.state_->out.resize(kLogCompressedBuffer);
  w.state_->file_buffer.reserve(kLogWriteBuffer);
  // The header passes through the compressor like the records, so the file itself starts with
  // zstd's own bytes and the reader has to decompress before it can check the version.
  const char header[5] = {'T', 'P', 'R', 'L', 2};
  if (auto done = w.write_compressed(header, sizeof header, false); !done.ok())
    return fail_text("Failed to create property log: " + done.message());
  return w;
}

// The buffer is emptied even if the write failed, so a log cannot be continued after an error.
MessageOr<void> PropertyLogWriter::flush_file() {
  auto done = log_write_all(state_->fd, state_->file_buffer.data(), state_->file_buffer.size());
  state_->file_buffer.clear();
  return done;
}

MessageOr<void> PropertyLogWriter::write_compressed(const void* data, std::size_t size, bool end) {
  ZSTD_inBuffer in{data, size, 0};
  for (;;) {
    ZSTD_outBuffer out{state_->out.data(), state_->out.size(), 0};
    const std::size_t left = ZSTD_compressStream2(state_->zstd, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return fail_text(ZSTD_getErrorName(left));
    state_->file_buffer.append(state_->out.data(), out.pos);
    if (state_->file_buffer.size() >= kLogWriteBuffer) TESSEL_TRY_MSG(flush_file());
    // Without end the call is done once the input is consumed, though the compressor may still
    // hold some of it back. With end it goes on until zstd reports 0, meaning the frame is closed
    // and fully handed out.
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

MessageOr<void> PropertyLogWriter::append(const PropertyLogRecord& r) {
  std::vector<std::uint8_t>& payload = state_->record;
  payload.clear();
  // Leaves 16 bytes for the record's head, which is filled in last because the payload length is
  // known only after encoding. A payload of 40 bytes makes a record of 56.
  payload.resize(16);
  PostcardWriter w(payload);
  encode_value_binary(r.id, w);
  encode_value_binary(r.title, w);
  w.write_length(r.properties.size());
  for (const auto& [key, value] : r.properties) {
    w.write_varint_u64(key.value);
    encode_value_binary(value, w);
  }
  const std::size_t length = payload.size() - 16;
  // Checked before any byte is passed on, so a refused record leaves the stream as it was, and the
  // length is known to be within the limit the reader applies.
  if (length > kMaxLogPayload)
    return fail_text(
        fmt::format("Property log write failed: payload is {} bytes; limit is {}", length, kMaxLogPayload));
  // Shifting writes the low byte first on any machine, which is the order next() loads.
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(r.type_key.value >> (8 * i));
  for (int i = 0; i < 4; ++i) payload[8 + i] = static_cast<std::uint8_t>(r.node >> (8 * i));
  for (int i = 0; i < 4; ++i) payload[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  if (auto done = write_compressed(payload.data(), payload.size(), false); !done.ok())
    return fail_text("Property log write failed: " + done.message());
  records_ += 1;
  return {};
}

MessageOr<void> PropertyLogWriter::finish() {
  // A second call, or one on a writer that was moved from, does nothing and succeeds.
  if (!state_ || state_->fd < 0) return {};
  auto fail = [](std::string text) { return fail_text("Failed to finish property log: " + text); };
  if (auto done = write_compressed(nullptr, 0, true); !done.ok()) return fail(done.message());
  if (auto done = flush_file(); !done.ok()) return fail(done.message());
  // The descriptor is given up before the close, so the destructor does not close it again even if
  // this close reports an error.
  const int fd = std::exchange(state_->fd, -1);
  if (::close(fd) != 0) return fail(log_errno_text());
  return {};
}

struct PropertyLogReader::State {
  int fd = -1;
  ZSTD_DStream* zstd = nullptr;
  std::vector<char> input;
  // Points into input, which gets its size once in open() and is not resized afterwards.
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool input_ended = false;
  bool frame_open = false;
  std::vector<std::uint8_t> payload;
  ~State() {
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
    if (fd >= 0) ::close(fd);
  }
};

PropertyLogReader::PropertyLogReader() = default;

PropertyLogReader::PropertyLogReader(PropertyLogReader&&) noexcept = default;

PropertyLogReader& PropertyLogReader::operator=(PropertyLogReader&&) noexcept = default;

PropertyLogReader::~PropertyLogReader() = default;

// Answers fewer than n bytes only at the end of the log; callers take a short count as the end or
// as truncation, depending on where it falls.
MessageOr<std::size_t> PropertyLogReader::read(void* out, std::size_t n) {
  State& s = *state_;
  ZSTD_outBuffer ob{out, n, 0};
  while (ob.pos < ob.size) {
    if (s.in.pos == s.in.size && !s.input_ended) {
      ssize_t got;
      do {
        got = ::read(s.fd, s.input.data(), s.input.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail_text(log_errno_text());
      if (got == 0) s.input_ended = true;
      s.in = ZSTD_inBuffer{s.input.data(), static_cast<std::size_t>(got), 0};
    }
    const std::size_t before = ob.pos;
    const std::size_t inbefore = s.in.pos;
    const std::size_t hint = ZSTD_decompressStream(s.zstd, &ob, &s.in);
    if (ZSTD_isError(hint)) return fail_text(fmt::format("property log: {}", ZSTD_getErrorName(hint)));
    const bool progressed = ob.pos != before || s.in.pos != inbefore;
    if (progressed) s.frame_open = hint != 0;
    // After the last input the decoder may still hold output, so the loop ends only when a call
    // neither takes nor gives a byte. An open frame at that point means the file was cut short;
    // otherwise it is the regular end.
    if (!progressed && s.input_ended) {
      if (s.frame_open) return fail_text("property log: the compressed stream is truncated");
      break;
    }
  }
  return ob.pos;
}

MessageOr<PropertyLogReader> PropertyLogReader::open(const std::string& path) {
  PropertyLogReader r;
  r.state_ = std::make_unique<State>();
  State& s = *r.state_;
  s.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (s.fd < 0) return fail_text(fmt::format("open {}: {}", path, log_errno_text()));
  s.zstd = ZSTD_createDStream();
  if (s.zstd == nullptr) return fail_text("property log: zstd stream");
  ZSTD_DCtx_setParameter(s.zstd, ZSTD_d_windowLogMax, kLogWindowLogMax);
  s.input.resize(kLogReadInput);
  char header[5];
  const std::size_t got = TESSEL_TRY_MSG(r.read(header, sizeof header));
  if (got < 5) return fail_text("unversioned or truncated property log; rebuild the N-Triples graph");
  if (std::memcmp(header, "TPRL", 4) != 0) return fail_text("unversioned property log; rebuild the N-Triples graph");
  // Unsigned, so that a byte of 200 is reported as version 200 and not as -56.
  const auto version = static_cast<std::uint8_t>(header[4]);
  if (version == 1) return fail_text(metadata::retired_format_message("property-log format v1"));
  if (version != 2) return fail_text(fmt::format("unsupported property-log format version {}", version));
  return r;
}

MessageOr<std::optional<PropertyLogRecord>> PropertyLogReader::next() {
  char head[16];
  const std::size_t got = TESSEL_TRY_MSG(read(head, sizeof head));
  // No bytes at a record boundary is the normal end, answered with an empty optional; 1 to 15
  // bytes are a head cut short.
  if (got == 0) return std::optional<PropertyLogRecord>{};
  if (got < sizeof head) return fail_text("property log: unexpected end of file");
  PropertyLogRecord rec;
  rec.type_key = InternedKey{load_le<std::uint64_t>(head)};
  rec.node = load_le<std::uint32_t>(head + 8);
  const std::uint32_t length = load_le<std::uint32_t>(head + 12);
  if (length > kMaxLogPayload)
    return fail_text(fmt::format("property-log payload is {} bytes; limit is {}", length, kMaxLogPayload));
  // The buffer grows with the bytes that arrive, so a damaged length in a
  // short log cannot make the reader take the whole limit up front.
  std::vector<std::uint8_t>& payload = state_->payload;
  std::size_t have = 0;
  while (have < length) {
    // The step doubles what has arrived: a length of 1000000 is read as 131075, 131075, 262150 and
    // then the remaining 475700 bytes.
    const std::size_t step = std::min<std::size_t>(length - have, std::max<std::size_t>(have, kLogReadInput));
    payload.resize(have + step);
    const std::size_t got = TESSEL_TRY_MSG(read(payload.data() + have, step));
    have += got;
    if (got < step) return fail_text("property log: unexpected end of file");
  }
  // Needed for a length of 0, where the loop does not run and the buffer still holds the previous
  // record.
  payload.resize(length);
  PostcardReader in(payload);
  auto fail = [](const std::string& text) { return fail_text("postcard-v1 decode failed: " + text); };
  // The fields come in the order append() encoded them: id, title, the number of properties, then
  // key and value in turn. A change on one side needs the same change on the other.
  auto id = decode_value_postcard(in);
  if (!id.ok()) return fail(id.message());
  auto title = decode_value_postcard(in);
  if (!title.ok()) return fail(title.message());
  auto count = in.read_length(2);
  if (!count.ok()) return fail(count.message());
  rec.id = std::move(*id);
  rec.title = std::move(*title);
  rec.properties.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto key = in.read_varint_u64();
    if (!key.ok()) return fail(key.message());
    auto value = decode_value_postcard(in);
    if (!value.ok()) return fail(value.message());
    rec.properties.emplace_back(InternedKey{*key}, std::move(*value));
  }
  // Bytes left over after the last property are an error, so the length in the head and the
  // content must agree exactly.
  if (auto end = in.expect_end(); !end.ok()) return fail(end.message());
  return std::optional<PropertyLogRecord>(std::move(rec));
}

}  // namespace tessel::ntriples
