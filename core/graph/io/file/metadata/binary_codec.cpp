#include "graph/io/file/metadata/binary_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/date.h"
#include "datatypes/postcard.h"
#include "datatypes/text_util.h"
#include "graph/storage/utf8.h"

namespace tessel::metadata {

namespace {
// A decoder reserves at most this many bytes ahead of decoded entries.
constexpr std::size_t kReserveBudget = std::size_t{1} << 20;

template <class T>
std::size_t bounded_reserve(std::size_t count) {
  return std::min(count, kReserveBudget / std::max<std::size_t>(sizeof(T), 1));
}
}  // namespace

BinaryCodecError BinaryCodecError::encode(std::string message) {
  return BinaryCodecError{Encode{std::string(kBinaryCodecName), std::move(message)}};
}

BinaryCodecError BinaryCodecError::decode(std::string message) {
  return BinaryCodecError{Decode{std::string(kBinaryCodecName), std::move(message)}};
}

std::string BinaryCodecError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Encode& e) { return fmt::format("{} encode failed: {}", e.codec, e.message); },
          [](const Decode& e) { return fmt::format("{} decode failed: {}", e.codec, e.message); },
          [](const SizeLimit& e) { return fmt::format("payload is {} bytes; limit is {}", e.actual, e.limit); },
          [](const AllocationLimit& e) {
            return fmt::format("payload allocation is {} bytes; limit is {}", e.actual, e.limit);
          },
          [](const TrailingBytes& e) { return fmt::format("payload has {} trailing bytes", e.remaining); },
          [](const UnknownCodecVersion& e) { return fmt::format("unknown binary codec version {}", e.byte); },
      },
      detail);
}

IoError BinaryCodecError::to_io_error() const { return IoError::with_kind(IoErrorKind::InvalidData, to_string()); }

std::string retired_format_message(std::string_view artifact) {
  return fmt::format(
      "Unsupported pre-0.14 bincode persistence: {}. This build reads Postcard persistence only. Open the artifact "
      "with tessel 0.13.4 and re-save or re-export it, then retry; alternatively rebuild it from the original source.",
      artifact);
}

// --- frame and admission ----------------------------------------------------------

std::vector<std::uint8_t> frame_disk_sidecar(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(payload.size() + kDiskSidecarHeaderSize);
  std::memcpy(out.data(), kDiskSidecarMagic.data(), kDiskSidecarMagic.size());
  out[kDiskSidecarMagic.size()] = kBinaryCodecTag;
  if (!payload.empty()) std::memcpy(out.data() + kDiskSidecarHeaderSize, payload.data(), payload.size());
  return out;
}

MessageOr<std::span<const std::uint8_t>> unframe_disk_sidecar(std::span<const std::uint8_t> content) {
  if (content.size() < kDiskSidecarMagic.size() ||
      !std::equal(kDiskSidecarMagic.begin(), kDiskSidecarMagic.end(), content.begin())) {
    return fail_text(retired_format_message("unframed disk sidecar"));
  }
  if (content.size() == kDiskSidecarMagic.size()) return fail_text("disk codec frame is truncated");
  std::uint8_t tag = content[kDiskSidecarMagic.size()];
  if (tag != kBinaryCodecTag) {
    BinaryCodecError e{BinaryCodecError::UnknownCodecVersion{tag}};
    return fail_text("disk sidecar has an invalid codec tag: " + e.to_string());
  }
  return content.subspan(kDiskSidecarHeaderSize);
}

std::optional<BinaryCodecError> admit_payload(std::uint64_t payload_length, std::uint64_t buffer_capacity) {
  if (payload_length > kPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{payload_length, kPayloadLimit}};
  if (buffer_capacity > kPayloadLimit) {
    return BinaryCodecError{BinaryCodecError::AllocationLimit{buffer_capacity, kPayloadLimit}};
  }
  return std::nullopt;
}

std::optional<BinaryCodecError> check_encoded_size(std::uint64_t encoded_length) {
  if (encoded_length > kPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{encoded_length, kPayloadLimit}};
  return std::nullopt;
}

CodecResult<std::vector<std::uint8_t>> compress_framed_sidecar(std::span<const std::uint8_t> payload) {
  if (auto e = check_encoded_size(payload.size())) return *e;
  std::vector<std::uint8_t> framed = frame_disk_sidecar(payload);
  std::vector<std::uint8_t> out(ZSTD_compressBound(framed.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), framed.data(), framed.size(), kSidecarZstdLevel);
  if (ZSTD_isError(n)) return BinaryCodecError::encode(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

namespace detail {
MessageOr<std::span<const std::uint8_t>> admit_disk_sidecar(std::span<const std::uint8_t> content,
                                                            std::uint64_t capacity) {
  auto payload = unframe_disk_sidecar(content);
  if (!payload.ok()) return payload;
  if (auto refused = admit_payload(payload->size(), capacity)) {
    return fail_text("disk sidecar payload is undecodable: " + refused->to_string());
  }
  return payload;
}
}  // namespace detail

GraphError payload_file_error(std::string_view file, std::string reason) {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData, std::move(reason)).with_context("reading", file));
}

// --- decoding ----------------------------------------------------------------------------

namespace {

// Reads with the value layer's postcard reader and turns its failure texts
// into `Decode` errors.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> payload) : in_(payload) {}

  bool u64(std::uint64_t& out) { return take(in_.read_varint_u64(), out); }
  bool length(std::size_t& out, std::size_t min_element_size) { return take(in_.read_length(min_element_size), out); }
  bool text(std::string& out) {
    std::string_view s;
    if (!take(in_.read_str(), s)) return false;
    if (!storage::utf8_valid(s)) return fail(fmt::format("text before byte {} is not valid UTF-8", in_.position()));
    out.assign(s);
    return true;
  }
  bool optional_text(std::optional<std::string>& out) {
    bool present = false;
    if (!take(in_.read_option_tag(), present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(s)) return false;
    out = std::move(s);
    return true;
  }
  bool f32_seq(std::vector<float>& out) {
    std::size_t n = 0;
    if (!length(n, 4)) return false;
    out.clear();
    out.reserve(bounded_reserve<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
      float f = 0;
      if (!take(in_.read_f32(), f)) return false;
      out.push_back(f);
    }
    return true;
  }
  bool f64_seq(std::vector<double>& out) {
    std::size_t n = 0;
    if (!length(n, 8)) return false;
    out.clear();
    out.reserve(bounded_reserve<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      double f = 0;
      if (!take(in_.read_f64(), f)) return false;
      out.push_back(f);
    }
    return true;
  }
  bool u64_seq(std::vector<std::uint64_t>& out) {
    std::size_t n = 0;
    if (!length(n, 1)) return false;
    out.clear();
    out.reserve(bounded_reserve<std::uint64_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      if (!u64(v)) return false;
      out.push_back(v);
    }
    return true;
  }
  bool u64_map(std::map<std::uint64_t, std::uint64_t>& out) {
    std::size_t n = 0;
    if (!length(n, 2)) return false;
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t k = 0, v = 0;
      if (!u64(k) || !u64(v)) return false;
      out.insert_or_assign(k, v);
    }
    return true;
  }

  bool fail(std::string message) {
    if (!error_) error_ = BinaryCodecError::decode(std::move(message));
    return false;
  }
  // The error once decoding has stopped: the recorded one, or trailing bytes.
  std::optional<BinaryCodecError> finish() {
    if (error_) return error_;
    if (!in_.at_end()) return BinaryCodecError{BinaryCodecError::TrailingBytes{in_.remaining()}};
    return std::nullopt;
  }

 private:
  template <class T, class U>
  bool take(MessageOr<T>&& r, U& out) {
    if (!r.ok()) return fail(std::move(r).message());
    out = std::move(r).value();
    return true;
  }

  PostcardReader in_;
  std::optional<BinaryCodecError> error_;
};

bool read_node_store(PayloadReader& in, NodeEmbeddingPayload& s) {
  std::size_t n = 0;
  if (!in.u64(s.dimension) || !in.f32_seq(s.data)) return false;
  if (!in.length(n, 2)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k = 0, v = 0;
    if (!in.u64(k) || !in.u64(v)) return false;
    s.node_to_slot.insert_or_assign(k, v);
  }
  return in.u64_seq(s.slot_to_node) && in.optional_text(s.text_a) && in.optional_text(s.text_b) && in.u64_map(s.extra);
}

bool read_edge_store(PayloadReader& in, EdgeEmbeddingPayload& s) {
  return in.u64(s.dimension) && in.f32_seq(s.data) && in.u64_seq(s.slot_to_rel) && in.optional_text(s.text_a) &&
         in.optional_text(s.text_b) && in.u64_map(s.extra);
}

bool read_series(PayloadReader& in, TimeseriesPayload& s) {
  std::size_t n = 0;
  if (!in.length(n, 1)) return false;
  s.keys.reserve(bounded_reserve<Date>(n));
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in.text(text)) return false;
    auto date = parse_date_text(text);
    if (!date) return in.fail(fmt::format("timeseries key {} is not a calendar date", quote_debug(text)));
    s.keys.push_back(*date);
  }
  if (!in.length(n, 2)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::string channel;
    std::vector<double> values;
    if (!in.text(channel) || !in.f64_seq(values)) return false;
    s.channels.insert_or_assign(std::move(channel), std::move(values));
  }
  return true;
}

template <class Map, class Key, class Store, class ReadKey, class ReadStore>
CodecResult<Map> decode_map(std::span<const std::uint8_t> payload, ReadKey&& read_key, ReadStore&& read_store) {
  PayloadReader in(payload);
  Map out;
  std::size_t n = 0;
  if (in.length(n, 1)) {
    for (std::size_t i = 0; i < n; ++i) {
      Key key{};
      Store store;
      if (!read_key(in, key) || !read_store(in, store)) break;
      out.insert_or_assign(std::move(key), std::move(store));
    }
  }
  if (auto e = in.finish()) return *e;
  return out;
}

bool read_embedding_key(PayloadReader& in, EmbeddingKey& key) { return in.text(key.first) && in.text(key.second); }

}  // namespace

CodecResult<NodeEmbeddingMap> decode_embeddings_payload(std::span<const std::uint8_t> payload) {
  return decode_map<NodeEmbeddingMap, EmbeddingKey, NodeEmbeddingPayload>(payload, read_embedding_key, read_node_store);
}

CodecResult<EdgeEmbeddingMap> decode_edge_embeddings_payload(std::span<const std::uint8_t> payload) {
  return decode_map<EdgeEmbeddingMap, EmbeddingKey, EdgeEmbeddingPayload>(payload, read_embedding_key, read_edge_store);
}

CodecResult<TimeseriesMap> decode_timeseries_payload(std::span<const std::uint8_t> payload) {
  return decode_map<TimeseriesMap, std::uint64_t, TimeseriesPayload>(
      payload, [](PayloadReader& in, std::uint64_t& k) { return in.u64(k); }, read_series);
}

// --- encoding ----------------------------------------------------------------------------

namespace {

void write_f32_seq(PostcardWriter& w, const std::vector<float>& v) {
  w.write_length(v.size());
  for (float f : v) w.write_f32(f);
}

void write_u64_seq(PostcardWriter& w, const std::vector<std::uint64_t>& v) {
  w.write_length(v.size());
  for (auto x : v) w.write_varint_u64(x);
}

void write_u64_map(PostcardWriter& w, const std::map<std::uint64_t, std::uint64_t>& m) {
  w.write_length(m.size());
  for (const auto& [k, v] : m) {
    w.write_varint_u64(k);
    w.write_varint_u64(v);
  }
}

void write_optional_text(PostcardWriter& w, const std::optional<std::string>& s) {
  w.write_option_tag(s.has_value());
  if (s) w.write_str(*s);
}

CodecResult<std::vector<std::uint8_t>> finish_encoding(std::vector<std::uint8_t>&& out) {
  if (auto e = check_encoded_size(out.size())) return *e;
  return std::move(out);
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> encode_embeddings_payload(const NodeEmbeddingMap& map) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  // Entries sorted by key so equal maps encode to equal bytes.
  std::vector<const NodeEmbeddingMap::value_type*> entries;
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.write_length(entries.size());
  for (const auto* e : entries) {
    const NodeEmbeddingPayload& s = e->second;
    w.write_str(e->first.first);
    w.write_str(e->first.second);
    w.write_varint_u64(s.dimension);
    write_f32_seq(w, s.data);
    write_u64_map(w, s.node_to_slot);
    write_u64_seq(w, s.slot_to_node);
    write_optional_text(w, s.text_a);
    write_optional_text(w, s.text_b);
    write_u64_map(w, s.extra);
  }
  return finish_encoding(std::move(out));
}

CodecResult<std::vector<std::uint8_t>> encode_edge_embeddings_payload(const EdgeEmbeddingMap& map) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  w.write_length(map.size());
  for (const auto& [key, s] : map) {
    w.write_str(key.first);
    w.write_str(key.second);
    w.write_varint_u64(s.dimension);
    write_f32_seq(w, s.data);
    write_u64_seq(w, s.slot_to_rel);
    write_optional_text(w, s.text_a);
    write_optional_text(w, s.text_b);
    write_u64_map(w, s.extra);
  }
  return finish_encoding(std::move(out));
}

CodecResult<std::vector<std::uint8_t>> encode_timeseries_payload(const TimeseriesMap& map) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  std::vector<const TimeseriesMap::value_type*> entries;
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.write_length(entries.size());
  for (const auto* e : entries) {
    w.write_varint_u64(e->first);
    w.write_length(e->second.keys.size());
    for (Date d : e->second.keys) w.write_str(format_date_text(d));
    w.write_length(e->second.channels.size());
    for (const auto& [name, values] : e->second.channels) {
      w.write_str(name);
      w.write_length(values.size());
      for (double v : values) w.write_f64(v);
    }
  }
  return finish_encoding(std::move(out));
}

}  // namespace tessel::metadata
