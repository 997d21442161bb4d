#include "graph/io/ntriples/label_journal.h"
// The files of a bulk build's directory: the label journal, the property
// log, and the column file built from the log.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::ntriples {

namespace {

constexpr std::size_t kJournalBuffer = 64 * 1024;
constexpr std::size_t kJournalReadPiece = 4 * 1024 * 1024;

std::string journal_error(int error) { return std::strerror(error); }

}  // namespace

LabelJournalWriter::LabelJournalWriter(LabelJournalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      truncated_(other.truncated_) {}

LabelJournalWriter& LabelJournalWriter::operator=(LabelJournalWriter&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(buffer_, other.buffer_);
  std::swap(truncated_, other.truncated_);
  return *this;
}

LabelJournalWriter::~LabelJournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

MessageOr<LabelJournalWriter> LabelJournalWriter::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_text("Failed to create label journal: " + journal_error(errno));
  LabelJournalWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buffer_.reserve(kJournalBuffer);
  return w;
}

MessageOr<void> LabelJournalWriter::flush() {
  std::size_t at = 0;
  while (at < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(journal_error(errno));
    at += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

MessageOr<void> LabelJournalWriter::append(std::uint32_t q_number, std::string_view label) {
  if (label.size() > kMaxJournalLabel) {
    std::size_t cut = kMaxJournalLabel;
    while (cut > 0 && !storage::utf8_is_char_boundary(label, cut)) --cut;
    label = label.substr(0, cut);
    truncated_ += 1;
  }
  char head[6];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((q_number >> (8 * i)) & 0xFF);
  head[4] = static_cast<char>(label.size() & 0xFF);
  head[5] = static_cast<char>((label.size() >> 8) & 0xFF);
  buffer_.append(head, 6);
  buffer_.append(label);
  if (buffer_.size() >= kJournalBuffer) {
    if (auto done = flush(); !done.ok()) return fail_text("Failed to append label journal: " + done.message());
  }
  return {};
}

MessageOr<void> LabelJournalWriter::finish() {
  if (fd_ < 0) return {};
  auto done = flush();
  if (done.ok() && ::fsync(fd_) != 0) done = fail_text(journal_error(errno));
  if (::close(fd_) != 0 && done.ok()) done = fail_text(journal_error(errno));
  fd_ = -1;
  if (!done.ok()) return fail_text("Failed to finish label journal: " + done.message());
  return {};
}

JournalLabels read_label_journal(const std::string& path, const absl::flat_hash_set<std::uint32_t>& wanted) {
  JournalLabels out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(errno)));
    if (fd >= 0) ::close(fd);
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The file is read in large pieces; `at` is the first unread byte of
  // `buffer`, at file offset `offset`.
  std::string buffer;
  std::size_t at = 0;
  std::uint64_t offset = 0;
  bool end = false;
  std::optional<int> failed;
  auto have = [&](std::size_t need) {
    while (buffer.size() - at < need && !end && !failed) {
      buffer.erase(0, at);
      at = 0;
      const std::size_t held = buffer.size();
      buffer.resize(held + std::max<std::size_t>(kJournalReadPiece, need));
      ssize_t n = 0;
      do {
        n = ::read(fd, buffer.data() + held, buffer.size() - held);
      } while (n < 0 && errno == EINTR);
      if (n < 0) failed = errno;
      buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) end = true;
    }
    return buffer.size() - at >= need;
  };
  auto torn = [&](std::string_view reason) {
    out.notes.push_back(
        fmt::format("label journal: torn record at byte offset {} ({}); keeping the {} bytes before it and stopping",
                    offset, reason, offset));
  };
  for (;;) {
    if (!have(1)) break;
    if (!have(4)) {
      if (!failed) torn("partial qnum header");
      break;
    }
    if (!have(6)) {
      if (!failed) torn("partial length header");
      break;
    }
    const auto* head = reinterpret_cast<const unsigned char*>(buffer.data() + at);
    const std::uint32_t q = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    const std::uint32_t len = head[4] | (head[5] << 8);
    if (offset + 6 + len > size) {
      torn("payload extends past end of file");
      break;
    }
    if (!have(6 + len)) {
      if (!failed) failed = EIO;  // the file shrank while it was read
      break;
    }
    if (len > 0 && wanted.contains(q))
      out.labels.insert_or_assign(q, storage::utf8_lossy(std::string_view(buffer.data() + at + 6, len)));
    at += 6 + len;
    offset += 6 + len;
  }
  ::close(fd);
  if (failed) {
    out.notes.push_back(fmt::format("WARN: failed to read label journal: {}", journal_error(*failed)));
    out.labels.clear();
  }
  return out;
}

}  // namespace tessel::ntriples

// The property log (property_log.h): the build directory's second stream,
// beside the label journal.
namespace tessel::ntriples {

namespace {

constexpr std::size_t kLogWriteBuffer = 1024 * 1024;
constexpr std::size_t kLogCompressedBuffer = 32 * 1024;
constexpr std::size_t kLogReadInput = 131075;
constexpr int kLogWindowLogMax = 26;

std::string log_errno_text() { return std::strerror(errno); }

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

PropertyLogWriter::PropertyLogWriter() = default;
PropertyLogWriter::PropertyLogWriter(PropertyLogWriter&&) noexcept = default;
PropertyLogWriter& PropertyLogWriter::operator=(PropertyLogWriter&&) noexcept = default;
PropertyLogWriter::~PropertyLogWriter() = default;

MessageOr<PropertyLogWriter> PropertyLogWriter::create(const std::string& path) {
  PropertyLogWriter w;
  w.path_ = path;
  w.state_ = std::make_unique<State>();
  w.state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (w.state_->fd < 0) return fail_text("Failed to create property log: " + log_errno_text());
  w.state_->zstd = ZSTD_createCStream();
  if (w.state_->zstd == nullptr) return fail_text("Failed to create property log: zstd stream");
  ZSTD_CCtx_setParameter(w.state_->zstd, ZSTD_c_compressionLevel, 1);
  w.state_->out.resize(kLogCompressedBuffer);
  w.state_->file_buffer.reserve(kLogWriteBuffer);
  const char header[5] = {'T', 'P', 'R', 'L', 2};
  if (auto done = w.write_compressed(header, sizeof header, false); !done.ok())
    return fail_text("Failed to create property log: " + done.message());
  return w;
}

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
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

MessageOr<void> PropertyLogWriter::append(const PropertyLogRecord& r) {
  std::vector<std::uint8_t>& payload = state_->record;
  payload.clear();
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
  if (length > kMaxLogPayload)
    return fail_text(
        fmt::format("Property log write failed: payload is {} bytes; limit is {}", length, kMaxLogPayload));
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(r.type_key.value >> (8 * i));
  for (int i = 0; i < 4; ++i) payload[8 + i] = static_cast<std::uint8_t>(r.node >> (8 * i));
  for (int i = 0; i < 4; ++i) payload[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  if (auto done = write_compressed(payload.data(), payload.size(), false); !done.ok())
    return fail_text("Property log write failed: " + done.message());
  records_ += 1;
  return {};
}

MessageOr<void> PropertyLogWriter::finish() {
  if (!state_ || state_->fd < 0) return {};
  auto fail = [](std::string text) { return fail_text("Failed to finish property log: " + text); };
  if (auto done = write_compressed(nullptr, 0, true); !done.ok()) return fail(done.message());
  if (auto done = flush_file(); !done.ok()) return fail(done.message());
  const int fd = std::exchange(state_->fd, -1);
  if (::close(fd) != 0) return fail(log_errno_text());
  return {};
}

struct PropertyLogReader::State {
  int fd = -1;
  ZSTD_DStream* zstd = nullptr;
  std::vector<char> input;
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
  const auto version = static_cast<std::uint8_t>(header[4]);
  if (version == 1) return fail_text(metadata::retired_format_message("property-log format v1"));
  if (version != 2) return fail_text(fmt::format("unsupported property-log format version {}", version));
  return r;
}

MessageOr<std::optional<PropertyLogRecord>> PropertyLogReader::next() {
  char head[16];
  const std::size_t got = TESSEL_TRY_MSG(read(head, sizeof head));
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
    const std::size_t step = std::min<std::size_t>(length - have, std::max<std::size_t>(have, kLogReadInput));
    payload.resize(have + step);
    const std::size_t got = TESSEL_TRY_MSG(read(payload.data() + have, step));
    have += got;
    if (got < step) return fail_text("property log: unexpected end of file");
  }
  payload.resize(length);
  PostcardReader in(payload);
  auto fail = [](const std::string& text) { return fail_text("postcard-v1 decode failed: " + text); };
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
  if (auto end = in.expect_end(); !end.ok()) return fail(end.message());
  return std::optional<PropertyLogRecord>(std::move(rec));
}

}  // namespace tessel::ntriples

// The column file's metadata, its store view and its bags (column_file.h).
namespace tessel::ntriples {

namespace {

constexpr std::array<std::string_view, 7> kColumnTypeWords = {"int64", "float64",   "uniqueid", "bool",
                                                              "date",  "timestamp", "string"};

storage::ColumnRegion meta_column_region(const RegionMeta& r) { return {r.offset, r.len}; }

}  // namespace

MessageOr<std::uint8_t> parse_column_type_tag(std::string_view word) {
  for (std::size_t i = 0; i < kColumnTypeWords.size(); ++i)
    if (kColumnTypeWords[i] == word) return static_cast<std::uint8_t>(i);
  return fail_text(fmt::format("column type tag '{}' is not one this version of tessel knows", word));
}

std::string_view column_type_word_of(std::uint8_t code) {
  return code < kColumnTypeWords.size() ? kColumnTypeWords[code] : "string";
}

MessageOr<storage::MappedColumnStore> column_store_from_meta(const ColumnTypeMeta& meta,
                                                             CowRef<storage::MappedFile> file) {
  using storage::MappedColumnRef;
  storage::MappedColumnStore s;
  // The column map: a key listed twice keeps its last entry.
  std::vector<std::pair<InternedKey, MappedColumnRef>> refs;
  for (const ColMapEntry& c : meta.col_map) {
    const std::uint8_t code = TESSEL_TRY_MSG(parse_column_type_tag(c.col_type_str));
    MappedColumnRef ref{code == 6 ? MappedColumnRef::Kind::String : MappedColumnRef::Kind::Fixed,
                        static_cast<std::uint32_t>(c.idx)};
    const std::size_t bound = code == 6 ? meta.str_cols.size() : meta.fixed_cols.size();
    if (c.idx >= bound) return fail_text(fmt::format("columns metadata: column index {} is out of range", c.idx));
    const InternedKey key{c.key_u64};
    bool replaced = false;
    for (auto& [k, r] : refs)
      if (k == key) {
        r = ref;
        replaced = true;
      }
    if (!replaced) refs.emplace_back(key, ref);
  }
  for (const FixedColMeta& c : meta.fixed_cols) {
    const std::uint8_t code = TESSEL_TRY_MSG(parse_column_type_tag(c.col_type_str));
    if (code == 6) return fail_text("columns metadata: a fixed column cannot hold strings");
    s.fixed_columns.push_back(storage::FixedColumnRef{meta_column_region(c.data), meta_column_region(c.nulls),
                                                      static_cast<storage::FixedCode>(code)});
  }
  for (const StrColMeta& c : meta.str_cols)
    s.string_columns.push_back(storage::StringColumnRef{meta_column_region(c.data), meta_column_region(c.offsets),
                                                        meta_column_region(c.nulls)});
  for (const auto& [k, r] : refs) s.add_column(k, r);
  s.row_count = meta.row_count;
  if (meta.id_is_string) {
    s.id_is_text = true;
    s.id_text = storage::TextRegions{meta_column_region(meta.id_str_data), meta_column_region(meta.id_str_offsets),
                                     meta_column_region(meta.id_nulls)};
  } else {
    s.id_fixed_data = meta_column_region(meta.id_data);
    s.id_fixed_nulls = meta_column_region(meta.id_nulls);
    s.id_fixed_code = meta.row_count != 0 && meta.id_data.len == std::uint64_t{meta.row_count} * 8
                          ? storage::FixedCode::Int64
                          : storage::FixedCode::UniqueId;
  }
  s.title = storage::TextRegions{meta_column_region(meta.title_data), meta_column_region(meta.title_offsets),
                                 meta_column_region(meta.title_nulls)};
  s.has_overflow = meta.has_overflow;
  s.overflow_offsets = meta_column_region(meta.overflow_offsets);
  s.overflow_data = meta_column_region(meta.overflow_data);
  s.file = std::move(file);
  if (auto checked = storage::validate_mapped_column_store(s, meta.type_name); !checked.ok())
    return fail_text(checked.error().to_string());
  return s;
}

MessageOr<void> append_overflow_bag(std::string& out, const std::vector<std::pair<InternedKey, Value>>& entries) {
  if (entries.size() > kMaxBagEntries)
    return fail_text(
        fmt::format("the row carries {} sparse properties; a row holds at most {}", entries.size(), kMaxBagEntries));
  // overflow_append_entry counts the entries it adds in the first two bytes.
  std::string bag(2, '\0');
  for (const auto& [key, value] : entries) {
    if (const auto* p = std::get_if<Point>(&value.data())) {
      if (storage::overflow_append_entry(bag, key, Value(fmt::format("{},{}", p->lat, p->lon)))) continue;
    } else if (storage::overflow_append_entry(bag, key, value)) {
      continue;
    }
    put_le(bag, key.value, 8);
    bag.push_back(0);
  }
  store_le_at(bag, 0, entries.size(), 2);
  out += bag;
  return {};
}

}  // namespace tessel::ntriples

// The column build (column_builder.h): layout, replay of the property log
// into the mapped column file, overflow bags, metadata.
namespace tessel::ntriples {

namespace {

using ReplayClock = std::chrono::steady_clock;

constexpr std::uint64_t kReplayDefaultFlushBytes = 2147483648ULL;
constexpr std::uint64_t kReplayProgressEvery = 250000;
constexpr double kColumnDenseShare = 0.05;

std::uint64_t column_align8(std::uint64_t x) { return (x + 7) & ~std::uint64_t{7}; }

std::uint64_t column_code_width(std::uint8_t code) {
  switch (code) {
    case 0:
    case 1:
    case 5: return 8;
    case 2:
    case 4: return 4;
    case 3: return 1;
    default: return 0;
  }
}

void phase1b_debug_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::fputs(fmt::format("[{}]   Phase 1b: {}\n", stamp, text).c_str(), stderr);
}

std::string phase1b_humanised(std::uint64_t n) {
  if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 1000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
  return std::to_string(n);
}

struct PlannedDenseColumn {
  std::uint8_t code = 6;
  std::uint32_t index = 0;  // into fixed or text columns
};

struct PlannedTextColumn {
  RegionMeta data, offsets, nulls;
  std::uint64_t cursor = 0;
};

struct PlannedTypeLayout {
  std::string name;
  std::uint32_t rows_planned = 0;
  bool id_is_string = false;
  RegionMeta id_data, id_nulls;
  PlannedTextColumn id_text;
  PlannedTextColumn title;
  std::vector<FixedColMeta> fixed;
  std::vector<std::uint8_t> fixed_codes;
  std::vector<PlannedTextColumn> texts;
  std::vector<InternedKey> dense_order;
  absl::flat_hash_map<InternedKey, PlannedDenseColumn, InternedKeyHash> dense;
  absl::flat_hash_set<InternedKey, InternedKeyHash> sparse;
  bool bags = false;  // sparse keys, or values that did not fit their column
  std::vector<std::uint64_t> overflow_offsets;
  std::string overflow_data;
  RegionMeta overflow_offsets_region, overflow_data_region;
  std::uint32_t row_cursor = 0;
};

struct ReplayedRow {
  std::uint32_t node = 0;
  Value id, title;
  std::vector<std::pair<InternedKey, Value>> properties;
};

std::uint64_t replayed_row_estimate(const ReplayedRow& r) {
  std::uint64_t n = 100;
  if (const auto* s = r.id.as_string()) n += s->size();
  if (const auto* s = r.title.as_string()) n += s->size();
  for (const auto& [k, v] : r.properties) {
    n += 16;
    if (const auto* s = v.as_string()) n += s->size();
  }
  return n;
}

// The writable mapping of the column file.
class WritableColumnFile {
 public:
  ~WritableColumnFile() { release(); }
  MessageOr<void> create(const std::string& path, std::uint64_t length) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail_text(fmt::format("create {}: {}", path, std::strerror(errno)));
    return resize(length);
  }
  MessageOr<void> resize(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return fail_text("memory map length is too large");
    if (base_ != nullptr) {
      ::msync(base_, length_, MS_SYNC);
      ::munmap(base_, length_);
      base_ = nullptr;
    }
    // New room gets its blocks before it is mapped: a full disk fails here
    // instead of faulting a later store through the mapping.
    if (length > length_) {
      auto r = storage::grow_file_with_blocks(fd_, length_, length);
      if (!r.ok()) return fail_text(fmt::format("set the length of {}: {}", path_, r.error().to_string()));
    } else {
      int r;
      do {
        r = ::ftruncate(fd_, static_cast<off_t>(length));
      } while (r != 0 && errno == EINTR);
      if (r != 0) return fail_text(fmt::format("set the length of {}: {}", path_, std::strerror(errno)));
    }
    length_ = length;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return fail_text(fmt::format("mmap {}: {}", path_, std::strerror(errno)));
    base_ = static_cast<char*>(p);
    return {};
  }
  MessageOr<void> seal() {
    if (base_ != nullptr && ::msync(base_, length_, MS_SYNC) != 0)
      return fail_text(fmt::format("flush {}: {}", path_, std::strerror(errno)));
    if (::fsync(fd_) != 0) return fail_text(fmt::format("flush {}: {}", path_, std::strerror(errno)));
    release();
    return {};
  }
  std::uint64_t length() const { return length_; }
  // Writes inside the mapping only.
  void put(std::uint64_t at, const void* data, std::uint64_t size) {
    if (size == 0 || at > length_ || size > length_ - at) return;
    std::memcpy(base_ + at, data, size);
  }
  void fill(const RegionMeta& r, std::uint8_t byte) {
    if (r.len == 0 || r.offset > length_ || r.len > length_ - r.offset) return;
    std::memset(base_ + r.offset, byte, r.len);
  }
  std::uint64_t u64_at(std::uint64_t at) const {
    if (at > length_ || 8 > length_ - at) return 0;
    return load_le<std::uint64_t>(base_ + at);
  }
  void put_u64(std::uint64_t at, std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    put(at, b, 8);
  }
  void put_byte(std::uint64_t at, std::uint8_t v) { put(at, &v, 1); }

 private:
  void release() {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
  char* base_ = nullptr;
  std::uint64_t length_ = 0;
};

// Plans every type's regions from its statistics.
std::vector<PlannedTypeLayout> plan_type_layouts(const TypeStatsMap& stats, std::uint64_t& file_length,
                                                 std::vector<RegionMeta>& null_regions) {
  std::vector<PlannedTypeLayout> out;
  std::uint64_t cursor = 0;
  auto place = [&](std::uint64_t len) {
    RegionMeta r{column_align8(cursor), len};
    cursor = r.offset + r.len;
    return r;
  };
  for (const auto& [name, st] : stats) {
    PlannedTypeLayout l;
    l.name = name;
    const std::uint64_t n = st.node_count;
    l.rows_planned = st.node_count;
    l.id_is_string = st.id_is_string;
    if (!st.id_is_string) l.id_data = place(n * 4);
    l.id_nulls = place(n);
    null_regions.push_back(l.id_nulls);
    if (st.id_is_string) {
      l.id_text.data = place(st.id_string_bytes);
      l.id_text.offsets = place(n * 8);
      l.id_text.nulls = l.id_nulls;
    }
    l.title.data = place(st.title_bytes);
    l.title.offsets = place(n * 8);
    l.title.nulls = place(n);
    null_regions.push_back(l.title.nulls);
    for (InternedKey key : st.key_order) {
      const PropertyStats& p = st.properties.at(key);
      const bool dense = n != 0 && static_cast<double>(p.count) / static_cast<double>(n) >= kColumnDenseShare;
      if (!dense) {
        l.sparse.insert(key);
        l.bags = true;
        continue;
      }
      if (p.mismatched) l.bags = true;
      if (p.code == 6) {
        PlannedTextColumn c;
        c.data = place(p.string_bytes);
        c.offsets = place(n * 8);
        c.nulls = place(n);
        null_regions.push_back(c.nulls);
        l.dense.emplace(key, PlannedDenseColumn{6, static_cast<std::uint32_t>(l.texts.size())});
        l.texts.push_back(c);
      } else {
        FixedColMeta c;
        c.col_type_str = std::string(column_type_word_of(p.code));
        c.data = place(n * column_code_width(p.code));
        c.nulls = place(n);
        null_regions.push_back(c.nulls);
        l.dense.emplace(key, PlannedDenseColumn{p.code, static_cast<std::uint32_t>(l.fixed.size())});
        l.fixed.push_back(std::move(c));
        l.fixed_codes.push_back(p.code);
      }
      l.dense_order.push_back(key);
    }
    if (l.bags) l.overflow_offsets.reserve(n + 1);
    out.push_back(std::move(l));
  }
  file_length = std::max<std::uint64_t>(column_align8(cursor), 8);
  return out;
}

// Writes a text at the column's cursor when it fits its region.
void write_planned_text(WritableColumnFile& file, PlannedTextColumn& c, std::uint32_t row, std::string_view text) {
  if (text.size() > c.data.len - c.cursor) return;
  file.put(c.data.offset + c.cursor, text.data(), text.size());
  c.cursor += text.size();
  file.put_u64(c.offsets.offset + std::uint64_t{row} * 8, c.cursor);
  file.put_byte(c.nulls.offset + row, 0);
}

// Writes one fixed cell; false when the value does not fit the column's kind.
bool write_planned_fixed(WritableColumnFile& file, const FixedColMeta& c, std::uint8_t code, std::uint32_t row,
                         const Value& v) {
  char b[8];
  std::uint64_t width = column_code_width(code);
  auto put = [&](std::uint64_t bits) {
    for (std::uint64_t i = 0; i < width; ++i) b[i] = static_cast<char>(bits >> (8 * i));
    file.put(c.data.offset + std::uint64_t{row} * width, b, width);
    file.put_byte(c.nulls.offset + row, 0);
    return true;
  };
  switch (code) {
    case 0:
      if (const auto* i = v.as_int()) return put(static_cast<std::uint64_t>(*i));
      return false;
    case 1: {
      double d;
      if (const auto* i = v.as_int()) {
        d = static_cast<double>(*i);
      } else if (const auto* f = v.as_float()) {
        d = *f;
      } else {
        return false;
      }
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return put(bits);
    }
    case 2:
      if (const auto* u = std::get_if<UniqueId>(&v.data())) return put(u->value);
      return false;
    case 3:
      if (const auto* x = v.as_bool()) return put(*x ? 1 : 0);
      return false;
    case 4:
      if (const auto* d = std::get_if<Date>(&v.data())) return put(static_cast<std::uint32_t>(d->days));
      return false;
    default: return false;
  }
}

// Gives each row the next row of its type and writes it into the mapping.
MessageOr<std::uint64_t> write_type_rows(PlannedTypeLayout& l, std::vector<ReplayedRow>& rows, WritableColumnFile& file,
                                         std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  std::uint64_t estimate = 0;
  std::vector<std::pair<InternedKey, Value>> bag;
  for (ReplayedRow& r : rows) {
    estimate += replayed_row_estimate(r);
    if (l.row_cursor >= l.rows_planned) continue;  // more records than the statistics counted
    const std::uint32_t row = l.row_cursor++;
    pairs.emplace_back(r.node, row);
    if (l.id_is_string) {
      if (const auto* s = r.id.as_string()) write_planned_text(file, l.id_text, row, *s);
    } else if (const auto* u = std::get_if<UniqueId>(&r.id.data())) {
      char b[4];
      for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(u->value >> (8 * i));
      file.put(l.id_data.offset + std::uint64_t{row} * 4, b, 4);
      file.put_byte(l.id_nulls.offset + row, 0);
    }
    if (const auto* s = r.title.as_string()) write_planned_text(file, l.title, row, *s);
    bag.clear();
    for (auto& [key, value] : r.properties) {
      if (value.is_null()) continue;
      if (l.sparse.contains(key)) {
        bag.emplace_back(key, std::move(value));
        continue;
      }
      auto it = l.dense.find(key);
      if (it == l.dense.end()) continue;
      bool written = false;
      if (it->second.code == 6) {
        if (const auto* s = value.as_string()) {
          write_planned_text(file, l.texts[it->second.index], row, *s);
          written = true;
        }
      } else {
        written = write_planned_fixed(file, l.fixed[it->second.index], it->second.code, row, value);
      }
      if (!written && l.bags) bag.emplace_back(key, std::move(value));
    }
    if (l.bags) {
      l.overflow_offsets.push_back(l.overflow_data.size());
      TESSEL_TRY_MSG(append_overflow_bag(l.overflow_data, bag));
    }
  }
  rows.clear();
  return estimate;
}

}  // namespace

std::uint8_t value_column_code(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return 0;
    case ValueTag::Float64: return 1;
    case ValueTag::UniqueId: return 2;
    case ValueTag::Boolean: return 3;
    case ValueTag::Date: return 4;
    default: return 6;
  }
}

void count_property(TypeStats& stats, InternedKey key, const Value& value) {
  if (value.is_null()) return;
  const std::uint8_t code = value_column_code(value);
  auto [it, fresh] = stats.properties.try_emplace(key);
  PropertyStats& p = it->second;
  if (fresh) {
    stats.key_order.push_back(key);
    p.code = code;
  } else if (p.code != code) {
    if (p.code == 0 && code == 1) {
      p.code = 1;
    } else if (!(p.code == 1 && code == 0)) {
      p.mismatched = true;
    }
  }
  p.count += 1;
  if (const auto* s = value.as_string()) p.string_bytes += s->size();
}

void merge_type_stats(TypeStats& into, TypeStats&& from) {
  into.node_count += from.node_count;
  into.id_is_string = into.id_is_string || from.id_is_string;
  into.title_bytes += from.title_bytes;
  into.id_string_bytes += from.id_string_bytes;
  for (InternedKey key : from.key_order) {
    const PropertyStats& p = from.properties.at(key);
    auto [it, fresh] = into.properties.try_emplace(key, p);
    if (fresh) {
      into.key_order.push_back(key);
      continue;
    }
    PropertyStats& q = it->second;
    if (q.code != p.code) {
      if ((q.code == 0 && p.code == 1) || (q.code == 1 && p.code == 0)) {
        q.code = 1;
      } else {
        q.mismatched = true;
      }
    }
    q.mismatched = q.mismatched || p.mismatched;
    q.count += p.count;
    q.string_bytes += p.string_bytes;
  }
  for (auto& [name, word] : from.first_words) into.first_words.emplace(name, std::move(word));
  into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
}

std::uint64_t replay_flush_threshold() {
  const char* text = std::getenv("TESSEL_FLUSH_MB");
  if (text == nullptr) return kReplayDefaultFlushBytes;
  std::string_view t(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 12) return kReplayDefaultFlushBytes;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kReplayDefaultFlushBytes;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n << 20;
}

std::vector<std::uint64_t> dedupe_keys(std::vector<std::uint64_t> keys) {
  absl::flat_hash_set<std::uint64_t> seen;
  std::vector<std::uint64_t> out;
  for (std::uint64_t k : keys)
    if (seen.insert(k).second) out.push_back(k);
  return out;
}

MessageOr<ColumnBuild> build_ntriples_columns(const StringInterner& interner, const std::string& dir,
                                              const std::string& log_path, const TypeStatsMap& stats,
                                              const std::map<std::string, std::string>& renames,
                                              const ColumnBuildOptions& options) {
  const auto start = ReplayClock::now();
  auto since = [](ReplayClock::time_point t) { return std::chrono::duration<double>(ReplayClock::now() - t).count(); };
  ColumnBuild build;
  build.columns_path = dir + "/" + std::string(kColumnsFile);
  build.meta_path = dir + "/" + std::string(kColumnsMetaFile);

  std::uint64_t length = 0;
  std::vector<RegionMeta> null_regions;
  std::vector<PlannedTypeLayout> layouts = plan_type_layouts(stats, length, null_regions);
  if (options.debug) {
    std::size_t dense = 0, sparse = 0, with_sparse = 0;
    for (const auto& l : layouts) {
      dense += l.dense.size();
      sparse += l.sparse.size();
      with_sparse += l.sparse.empty() ? 0 : 1;
    }
    phase1b_debug_line(fmt::format("layout computed — {:.1f} GB for {} types ({:.1f}s)",
                                   static_cast<double>(length) / (1 << 30), layouts.size(), since(start)));
    phase1b_debug_line(fmt::format("columns — {} dense, {} overflow across {} types with sparse (< 5%) cols", dense,
                                   sparse, with_sparse));
    phase1b_debug_line(fmt::format("creating {:.1f} GB mmap file...", static_cast<double>(length) / (1 << 30)));
  }
  WritableColumnFile file;
  TESSEL_TRY_MSG(file.create(build.columns_path, length));
  for (const RegionMeta& r : null_regions) file.fill(r, 0xFF);

  // The replay: one buffer per type, written when the buffered rows pass the
  // threshold (the fullest buffer first) and at the end.
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> layout_of;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const InternedKey key = name_key(layouts[i].name);
    const std::string* known = interner.find(key);
    if (known != nullptr && *known == layouts[i].name) layout_of.emplace(key, i);
  }
  absl::flat_hash_map<InternedKey, InternedKey, InternedKeyHash> rekey;
  for (const auto& [from, to] : renames) {
    const std::string* a = interner.find(name_key(from));
    const std::string* b = interner.find(name_key(to));
    if (a != nullptr && *a == from && b != nullptr && *b == to) rekey.emplace(name_key(from), name_key(to));
  }
  std::vector<std::vector<ReplayedRow>> buffers(layouts.size());
  // A node logged more than once (its subject met again later) is held
  // apart until the log ends, its later records added to the first, so that
  // no flush writes its row before the last of them.
  absl::flat_hash_map<std::uint32_t, std::pair<std::size_t, ReplayedRow>> held;
  const std::uint64_t threshold = replay_flush_threshold();
  std::uint64_t total_nodes = 0;
  for (const auto& [name, st] : stats) total_nodes += st.node_count;
  std::uint64_t pending = 0, kept = 0;
  auto log = TESSEL_TRY_MSG(PropertyLogReader::open(log_path));
  for (;;) {
    auto next = TESSEL_TRY_MSG(log.next());
    if (!next) break;
    PropertyLogRecord& rec = *next;
    if (auto r = rekey.find(rec.type_key); r != rekey.end()) rec.type_key = r->second;
    auto li = layout_of.find(rec.type_key);
    if (li == layout_of.end()) continue;
    if (options.relogged != nullptr && options.relogged->contains(rec.node)) {
      auto at = held.find(rec.node);
      if (at == held.end()) {
        held.emplace(rec.node, std::pair{li->second, ReplayedRow{rec.node, std::move(rec.id), std::move(rec.title),
                                                                 std::move(rec.properties)}});
        kept += 1;
        continue;
      }
      ReplayedRow& row = at->second.second;
      for (auto& [k, v] : rec.properties) {
        bool replaced = false;
        for (auto& [rk, rv] : row.properties)
          if (rk == k) {
            rv = std::move(v);
            replaced = true;
          }
        if (!replaced) row.properties.emplace_back(k, std::move(v));
      }
      if (!rec.title.is_null()) row.title = std::move(rec.title);
      continue;
    }
    std::vector<ReplayedRow>& buffer = buffers[li->second];
    buffer.push_back(ReplayedRow{rec.node, std::move(rec.id), std::move(rec.title), std::move(rec.properties)});
    kept += 1;
    pending += replayed_row_estimate(buffer.back());
    if (options.debug && kept % 10000000 == 0)
      phase1b_debug_line(fmt::format("{}/{} entities read ({:.1f}s)", phase1b_humanised(kept),
                                     phase1b_humanised(total_nodes), since(start)));
    if (options.progress && kept % kReplayProgressEvery == 0 && options.progress(kept)) return fail_text("<cancelled>");
    if (pending > threshold) {
      std::size_t fullest = 0;
      for (std::size_t i = 0; i < buffers.size(); ++i)
        if (buffers[i].size() >= buffers[fullest].size()) fullest = i;
      const std::size_t n = buffers[fullest].size();
      const std::uint64_t written =
          TESSEL_TRY_MSG(write_type_rows(layouts[fullest], buffers[fullest], file, build.rows));
      pending = written > pending ? 0 : pending - written;
      if (options.debug)
        phase1b_debug_line(fmt::format("flushed {} ({} entries, {:.1f} MB)", layouts[fullest].name, n,
                                       static_cast<double>(written) / (1 << 20)));
    }
  }
  std::vector<std::uint32_t> held_nodes;
  for (const auto& [node, entry] : held) held_nodes.push_back(node);
  std::sort(held_nodes.begin(), held_nodes.end());
  for (std::uint32_t node : held_nodes) {
    auto& entry = held.at(node);
    buffers[entry.first].push_back(std::move(entry.second));
  }
  held.clear();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const std::size_t n = buffers[i].size();
    if (n == 0) continue;
    TESSEL_TRY_MSG(write_type_rows(layouts[i], buffers[i], file, build.rows));
    if (options.debug) phase1b_debug_line(fmt::format("flushed {} ({} entries, final)", layouts[i].name, n));
  }
  for (PlannedTypeLayout& l : layouts)
    if (l.bags) l.overflow_offsets.push_back(l.overflow_data.size());
  if (options.debug)
    phase1b_debug_line(fmt::format("write pass done — {} entities ({:.1f}s)", phase1b_humanised(kept), since(start)));

  // Rows that never received a text end where the row before them ends.
  auto fix_up = [&](const RegionMeta& offsets) {
    const std::uint64_t n = offsets.len / 8;
    for (std::uint64_t k = 0; k + 1 < n; ++k)
      if (file.u64_at(offsets.offset + (k + 1) * 8) == 0)
        file.put_u64(offsets.offset + (k + 1) * 8, file.u64_at(offsets.offset + k * 8));
  };
  for (const PlannedTypeLayout& l : layouts) {
    fix_up(l.title.offsets);
    if (l.id_is_string) fix_up(l.id_text.offsets);
    for (const PlannedTextColumn& c : l.texts) fix_up(c.offsets);
  }

  // The overflow bags go behind everything else; the file grows once.
  std::uint64_t extra = 0;
  std::size_t bag_types = 0;
  for (const PlannedTypeLayout& l : layouts) {
    if (!l.bags || l.overflow_data.empty()) continue;
    extra = column_align8(extra) + 8 * l.overflow_offsets.size() + l.overflow_data.size();
    bag_types += 1;
  }
  if (bag_types > 0) {
    const std::uint64_t old_length = file.length();
    TESSEL_TRY_MSG(file.resize(column_align8(old_length) + column_align8(extra) + 8));
    std::uint64_t cursor = column_align8(old_length);
    std::uint64_t total = 0, sparse_total = 0;
    for (PlannedTypeLayout& l : layouts) {
      if (!l.bags || l.overflow_data.empty()) continue;
      cursor = column_align8(cursor);
      l.overflow_offsets_region = RegionMeta{cursor, 8 * l.overflow_offsets.size()};
      for (std::size_t i = 0; i < l.overflow_offsets.size(); ++i) file.put_u64(cursor + 8 * i, l.overflow_offsets[i]);
      cursor += l.overflow_offsets_region.len;
      l.overflow_data_region = RegionMeta{cursor, l.overflow_data.size()};
      file.put(cursor, l.overflow_data.data(), l.overflow_data.size());
      cursor += l.overflow_data.size();
      total += l.overflow_data.size();
      sparse_total += l.sparse.size();
      std::string().swap(l.overflow_data);
    }
    if (options.debug)
      phase1b_debug_line(fmt::format("overflow bags — {:.1f} MB across {} types, {} sparse cols total",
                                     static_cast<double>(total) / (1 << 20), bag_types, sparse_total));
  }
  TESSEL_TRY_MSG(file.seal());
  auto mapped = storage::MappedFile::open(build.columns_path);
  if (!mapped.ok()) return fail_text(mapped.error().to_string());
  build.file = std::move(mapped).value();

  const auto assembled = ReplayClock::now();
  for (const PlannedTypeLayout& l : layouts) {
    ColumnTypeMeta m;
    m.type_name = l.name;
    m.row_count = l.rows_planned;
    m.id_is_string = l.id_is_string;
    m.id_data = l.id_data;
    m.id_nulls = l.id_nulls;
    if (l.id_is_string) {
      m.id_str_data = l.id_text.data;
      m.id_str_offsets = l.id_text.offsets;
    }
    m.title_data = l.title.data;
    m.title_offsets = l.title.offsets;
    m.title_nulls = l.title.nulls;
    for (InternedKey key : l.dense_order) {
      const PlannedDenseColumn& d = l.dense.at(key);
      m.col_map.push_back(ColMapEntry{key.value, std::string(column_type_word_of(d.code)), d.index});
    }
    m.fixed_cols = l.fixed;
    for (const PlannedTextColumn& c : l.texts) m.str_cols.push_back(StrColMeta{c.data, c.offsets, c.nulls});
    m.overflow_offsets = l.overflow_offsets_region;
    m.overflow_data = l.overflow_data_region;
    m.has_overflow = l.bags && l.overflow_data_region.len != 0;
    build.types.push_back(std::move(m));
  }
  if (options.debug)
    phase1b_debug_line(fmt::format("assembled {} column stores ({:.1f}s)", build.types.size(), since(assembled)));
  if (!build.types.empty()) {
    // The description, as compact JSON and as its framed binary twin.
    graph_file::Envelope envelope;
    envelope.types = build.types;
    auto written = graph_file::write_column_metadata(dir, envelope);
    if (!written.ok()) return fail_text(written.error().to_string());
    if (options.debug)
      phase1b_debug_line(fmt::format("saved columns metadata ({} types) to {}", build.types.size(), build.meta_path));
  }
  return build;
}

}  // namespace tessel::ntriples
