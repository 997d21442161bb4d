/*
 * Writes embedding stores to a file and reads them back into a graph. An export gathers stores
 * into a payload, encodes it, compresses it as one gzip member behind a nine-byte header and
 * replaces the file. An import runs the same path backwards, then checks widths and values and
 * resolves relationships before it installs the first store. Nodes are named by type and id, since
 * indexes mean nothing in another graph. The encoder and the decoder must list the fields in the
 * same order, and the version in the header decides whether a relationship section follows the
 * node stores.
 */
#include "graph/embeddings/embedding_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <zlib.h>

#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"

namespace tessel::embeddings {
namespace {

using metadata::BinaryCodecError;
using metadata::CodecResult;

constexpr std::array<char, 4> kMagic = {'T', 'Q', 'Z', 'E'};
// Four magic bytes, four version bytes and one codec tag; the gzip member starts right after them.
constexpr std::size_t kHeaderSize = 9;
// Serves as the largest input step when compressing and as the output buffer size in both
// directions.
constexpr std::size_t kGzipBlock = 32768;
constexpr int kGzipLevel = 3;
// Sequence counts never reserve more than about 1 MiB ahead of the data.
constexpr std::size_t kReserveStores = 8192;
constexpr std::size_t kReserveEntries = 14563;
// At four bytes a float this is exactly 1 MiB.
constexpr std::size_t kReserveFloats = 262144;

GraphError file_error(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

// ---- encoding ----

void write_option_text(PostcardWriter& w, const std::optional<std::string>& text) {
  // The tag is written in both cases, so a reader knows whether a text follows.
  w.write_option_tag(text.has_value());
  if (text) w.write_str(*text);
}

void write_option_hash(PostcardWriter& w, const std::optional<std::uint64_t>& hash) {
  w.write_option_tag(hash.has_value());
  if (hash) w.write_varint_u64(*hash);
}

void write_floats(PostcardWriter& w, const std::vector<float>& v) {
  w.write_length(v.size());
  for (float f : v) w.write_f32(f);
}

// ---- decoding ----

// The reader's failures in the codec's words: a read past the end is the
// input ending early.
BinaryCodecError decode_error(const std::string& reader_text) {
  // This match depends on the reader's exact wording; if that changes, a short input is reported
  // with the reader's own text instead.
  if (reader_text.starts_with("unexpected end of input"))
    return BinaryCodecError::decode("Hit the end of buffer, expected more data");
  return BinaryCodecError::decode(reader_text);
}

// Declares `var` with the value read, or returns the failure translated by decode_error. It
// expands to several statements, so it cannot stand as the body of an if without braces, and a
// name can be used once per scope.
#define FILE_READ(var, expr)                                       \
  auto var##_read = (expr);                                        \
  if (!var##_read.ok()) return decode_error(var##_read.message()); \
  auto var = std::move(var##_read).value()

CodecResult<std::string> read_text(PostcardReader& r) {
  FILE_READ(text, r.read_str());
  // The reader already stands behind the text here, so the message gives the byte at which the
  // text ends.
  if (!storage::utf8_valid(text))
    return BinaryCodecError::decode(fmt::format("text before byte {} is not valid UTF-8", r.position()));
  return std::string(text);
}

CodecResult<std::optional<std::string>> read_option_text(PostcardReader& r) {
  FILE_READ(present, r.read_option_tag());
  if (!present) return std::optional<std::string>();
  // The error is already a codec error and passes on as it is, so FILE_READ, which would translate
  // it, is not used.
  auto text = read_text(r);
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text).value());
}

CodecResult<std::optional<std::uint64_t>> read_option_hash(PostcardReader& r) {
  FILE_READ(present, r.read_option_tag());
  if (!present) return std::optional<std::uint64_t>();
  FILE_READ(hash, r.read_varint_u64());
  return std::optional<std::uint64_t>(hash);
}

CodecResult<Value> read_value(PostcardReader& r) {
  FILE_READ(value, decode_value_postcard(r));
  return value;
}

// A count read as it stands: reservation is capped, and a count larger
// than the bytes left reserves nothing.
CodecResult<std::uint64_t> read_count(PostcardReader& r) {
  FILE_READ(count, r.read_varint_u64());
  return count;
}
// Each element takes at least one byte, so a count above the bytes left cannot be honest and
// reserves nothing. With enough bytes left, a count of 20000 under a cap of 8192 reserves 8192,
// and the vector grows from there as elements arrive.
std::size_t reservation(const PostcardReader& r, std::uint64_t count, std::size_t cap) {
  if (count > r.remaining()) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

// An excessive count ends at the first float that cannot be read, so the vector holds no more than
// the input supplied.
CodecResult<std::vector<float>> read_floats(PostcardReader& r) {
  auto count = read_count(r);
  if (!count.ok()) return count.error();
  std::vector<float> out;
  out.reserve(reservation(r, count.value(), kReserveFloats));
  for (std::uint64_t i = 0; i < count.value(); ++i) {
    FILE_READ(f, r.read_f32());
    out.push_back(f);
  }
  return out;
}

// The counterpart of FILE_READ for this file's own readers, whose errors are already codec errors
// and are returned unchanged.
#define FILE_TAKE(var, expr)                         \
  auto var##_taken = (expr);                         \
  if (!var##_taken.ok()) return var##_taken.error(); \
  auto var = std::move(var##_taken).value()

// Reads the fields in the order encode_embedding_file_payload writes them. A vector whose length
// differs from the dimension gets through here; check_node_stores refuses it later, with the store
// and entry named.
CodecResult<ExportedNodeStore> read_node_store(PostcardReader& r) {
  ExportedNodeStore s;
  FILE_TAKE(type, read_text(r));
  FILE_TAKE(column, read_text(r));
  FILE_READ(dimension, r.read_varint_u64());
  FILE_TAKE(metric, read_option_text(r));
  FILE_TAKE(model, read_option_text(r));
  s.node_type = std::move(type);
  s.text_column = std::move(column);
  s.dimension = dimension;
  s.metric = std::move(metric);
  s.model = std::move(model);
  FILE_TAKE(count, read_count(r));
  s.vectors.reserve(reservation(r, count, kReserveEntries));
  for (std::uint64_t i = 0; i < count; ++i) {
    ExportedNodeVector v;
    FILE_TAKE(id, read_value(r));
    FILE_TAKE(vector, read_floats(r));
    FILE_TAKE(hash, read_option_hash(r));
    v.id = std::move(id);
    v.vector = std::move(vector);
    v.text_hash = hash;
    s.vectors.push_back(std::move(v));
  }
  return s;
}

CodecResult<CarriedRelationshipStore> read_relationship_store(PostcardReader& r) {
  CarriedRelationshipStore s;
  FILE_TAKE(type, read_text(r));
  FILE_TAKE(column, read_text(r));
  FILE_READ(dimension, r.read_varint_u64());
  FILE_TAKE(metric, read_option_text(r));
  FILE_TAKE(model, read_option_text(r));
  // This field has no counterpart in a node store; it sits between the model and the vector count.
  FILE_TAKE(key_property, read_option_text(r));
  s.relationship_type = std::move(type);
  s.text_column = std::move(column);
  s.dimension = dimension;
  s.metric = std::move(metric);
  s.model = std::move(model);
  s.key_property = std::move(key_property);
  FILE_TAKE(count, read_count(r));
  s.vectors.reserve(reservation(r, count, kReserveEntries));
  for (std::uint64_t i = 0; i < count; ++i) {
    CarriedRelationshipVector v;
    FILE_TAKE(source_type, read_text(r));
    FILE_TAKE(source_id, read_value(r));
    FILE_TAKE(target_type, read_text(r));
    FILE_TAKE(target_id, read_value(r));
    // The key is on disk only when its tag is set; otherwise the vector's length comes next.
    FILE_READ(has_key, r.read_option_tag());
    if (has_key) {
      FILE_TAKE(key, read_value(r));
      v.key = std::move(key);
    }
    FILE_TAKE(vector, read_floats(r));
    FILE_TAKE(hash, read_option_hash(r));
    v.source_type = std::move(source_type);
    v.source_id = std::move(source_id);
    v.target_type = std::move(target_type);
    v.target_id = std::move(target_id);
    v.vector = std::move(vector);
    v.text_hash = hash;
    s.vectors.push_back(std::move(v));
  }
  return s;
}

// Reads a count and then that many stores with the given reader. The first store that fails ends
// the whole section, and the stores read before it are discarded.
template <class Store>
CodecResult<std::vector<Store>> read_stores(PostcardReader& r, CodecResult<Store> (*read_one)(PostcardReader&)) {
  FILE_TAKE(count, read_count(r));
  std::vector<Store> out;
  out.reserve(reservation(r, count, kReserveStores));
  for (std::uint64_t i = 0; i < count; ++i) {
    FILE_TAKE(store, read_one(r));
    out.push_back(std::move(store));
  }
  return out;
}

#undef FILE_TAKE
#undef FILE_READ

// ---- gzip ----

struct DeflateStream {
  z_stream z{};
  // Raised only after deflateInit2 succeeded, so the destructor frees zlib's state on every return
  // path but never ends a stream that was not set up.
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&z);
  }
};

// Holds the decompressing stream under the same rule: inflateEnd runs only after a successful
// inflateInit2.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

// One gzip member of `data`, appended to `out`.
Result<void> gzip_member(std::span<const std::uint8_t> data, std::string& out) {
  auto corrupt = [] { return file_error(IoErrorKind::Other, "corrupt deflate stream"); };
  DeflateStream s;
  // 15 is the largest window, and adding 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&s.z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return corrupt();
  s.open = true;
  // A fixed time and the "unknown" system code keep the clock and the platform out of the header.
  // zlib keeps a pointer to this struct, so it must outlive the deflate calls below.
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&s.z, &header) != Z_OK) return corrupt();
  std::array<unsigned char, kGzipBlock> block;
  std::size_t at = 0;
  int flush = Z_NO_FLUSH;
  while (true) {
    // New input is handed over only when the last piece is used up, and the final piece switches
    // to Z_FINISH, after which nothing more is fed. 70000 bytes go in as 32768, 32768 and 4464.
    // Empty data takes a piece of zero bytes and finishes at once, which still gives a valid
    // member.
    if (s.z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const std::size_t take = std::min<std::size_t>(data.size() - at, kGzipBlock);
      s.z.next_in = const_cast<Bytef*>(data.data() + at);
      s.z.avail_in = static_cast<uInt>(take);
      at += take;
      if (at == data.size()) flush = Z_FINISH;
    }
    s.z.next_out = block.data();
    s.z.avail_out = static_cast<uInt>(block.size());
    const int rc = deflate(&s.z, flush);
    // Other codes do not stop the loop, since each round offers a fresh output block; only the end
    // of the stream leaves it with success.
    if (rc == Z_STREAM_ERROR) return corrupt();
    out.append(reinterpret_cast<const char*>(block.data()), block.size() - s.z.avail_out);
    if (rc == Z_STREAM_END) return ok();
  }
}

// The content of the gzip member at the start of `stored`, read up to one
// byte past `limit`.
Result<std::string> gunzip_member(std::span<const std::uint8_t> stored, std::uint64_t limit) {
  auto refuse = [](std::string why) {
    return file_error(IoErrorKind::InvalidData, "Failed to deserialize embedding data: " + why);
  };
  InflateStream s;
  // With 16 added to the window size, zlib accepts a gzip wrapper only.
  if (inflateInit2(&s.z, 15 + 16) != Z_OK) return refuse("gzip decoder could not be created");
  s.open = true;
  std::string out;
  std::array<unsigned char, kGzipBlock> block;
  std::size_t at = 0;
  while (true) {
    if (s.z.avail_in == 0 && at < stored.size()) {
      // zlib counts available input in an unsigned int, so a large input is fed in pieces of at
      // most 1 GiB.
      const std::size_t take = std::min<std::size_t>(stored.size() - at, std::size_t{1} << 30);
      s.z.next_in = const_cast<Bytef*>(stored.data() + at);
      s.z.avail_in = static_cast<uInt>(take);
      at += take;
    }
    // Room for one byte past the limit tells a payload of exactly the limit from a longer one.
    // With a limit of 100 and 100 bytes out, the room is 1, and a byte landing there proves the
    // excess. It cannot reach 0, because the size check below returns first.
    const std::uint64_t room = limit + 1 - out.size();
    s.z.next_out = block.data();
    s.z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(block.size(), room));
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t produced = std::min<std::uint64_t>(block.size(), room) - s.z.avail_out;
    out.append(reinterpret_cast<const char*>(block.data()), produced);
    // Tested before the end of the stream, so a member that finishes in this very round is refused
    // too if it is too long.
    if (out.size() > limit)
      return file_error(IoErrorKind::Other,
                        fmt::format("Decompressed embedding payload exceeds the {} byte limit", limit));
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_DATA_ERROR) {
      // zlib names the header in its message when the wrapper is at fault; other data errors are
      // reported as a corrupt stream.
      const bool header = s.z.msg != nullptr && std::string_view(s.z.msg).find("header") != std::string_view::npos;
      return refuse(header ? "invalid gzip header" : "corrupt deflate stream");
    }
    if (rc == Z_MEM_ERROR) return refuse("out of memory while decompressing");
    // There is always output room and the input has been refilled, so a round without progress
    // means that the stored bytes ran out before the member ended.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && s.z.avail_in == 0 && at == stored.size()))
      return refuse("the gzip member ends before its end marker");
    if (rc != Z_OK) return refuse("corrupt deflate stream");
  }
}

// ---- export ----

bool filter_admits(const std::optional<NodeStoreFilter>& filter, const std::string& type,
                   const std::string& text_column) {
  // No filter admits every store. A list admits by type alone. A map admits only the types it
  // names, and an empty column list there stands for all columns of the type: {"Doc": []} admits
  // every column of Doc and nothing of another type.
  if (!filter) return true;
  if (const auto* types = std::get_if<std::vector<std::string>>(&filter->form))
    return std::find(types->begin(), types->end(), type) != types->end();
  const auto& columns = std::get<std::map<std::string, std::vector<std::string>>>(filter->form);
  auto it = columns.find(type);
  if (it == columns.end()) return false;
  return it->second.empty() || std::find(it->second.begin(), it->second.end(), text_column) != it->second.end();
}

// Turns rows into id and vector pairs. Rows whose entity does not fit an index, or whose node has
// no type or id in the backend, are left out, so the result can hold fewer vectors than the store
// has rows.
ExportedNodeStore exported_store(const DirGraph& g, const std::string& type, const std::string& text_column,
                                 const EmbeddingStore& store) {
  ExportedNodeStore out;
  out.node_type = type;
  out.text_column = text_column;
  out.dimension = store.dimension;
  out.metric = store.metric;
  out.model = store.model;
  const auto dim = static_cast<std::size_t>(store.dimension);
  out.vectors.reserve(store.slot_to_entity.size());
  for (std::size_t row = 0; row < store.slot_to_entity.size(); ++row) {
    const std::uint64_t entity = store.slot_to_entity[row];
    if (entity > UINT32_MAX) continue;
    const auto node = static_cast<storage::NodeIndex>(entity);
    if (!storage::backend_node_type(g.backend, node)) continue;
    std::optional<Value> id = storage::backend_node_id(g.backend, node);
    if (!id) continue;
    ExportedNodeVector v;
    v.id = std::move(*id);
    // Rows lie end to end: with dimension 4, row 2 covers the floats 8 to 11.
    const auto begin = store.data.begin() + static_cast<std::ptrdiff_t>(row * dim);
    v.vector.assign(begin, begin + static_cast<std::ptrdiff_t>(dim));
    if (auto h = store.text_hashes.find(entity); h != store.text_hashes.end()) v.text_hash = h->second;
    out.vectors.push_back(std::move(v));
  }
  return out;
}

// ---- import ----

MessageOr<void> check_node_stores(const std::vector<ExportedNodeStore>& stores) {
  // Stops at the first bad entry and names it, counting from 0. The import relies on this running
  // over all stores before it changes one, so a bad last store cannot leave the earlier ones
  // installed.
  for (const ExportedNodeStore& s : stores) {
    for (std::size_t i = 0; i < s.vectors.size(); ++i) {
      const std::vector<float>& v = s.vectors[i].vector;
      if (v.size() != s.dimension)
        return fail_text(fmt::format("Invalid embedding in store '{}.{}' at entry {}: expected width {}, got {}",
                                     s.node_type, s.text_column, i, s.dimension, v.size()));
      if (auto bad = non_finite_coordinate(v))
        return fail_text(
            fmt::format("Invalid embedding in store '{}.{}' at entry {}: {}", s.node_type, s.text_column, i, *bad));
    }
  }
  return MessageOr<void>();
}

}  // namespace

// The caller must pick with_relationships to match the version it writes: when it is false, not
// even a zero count is written for the second section, and the decoder expects none.
CodecResult<std::vector<std::uint8_t>> encode_embedding_file_payload(const EmbeddingFilePayload& payload,
                                                                     bool with_relationships) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  w.write_length(payload.node_stores.size());
  for (const ExportedNodeStore& s : payload.node_stores) {
    w.write_str(s.node_type);
    w.write_str(s.text_column);
    w.write_varint_u64(s.dimension);
    write_option_text(w, s.metric);
    write_option_text(w, s.model);
    w.write_length(s.vectors.size());
    for (const ExportedNodeVector& v : s.vectors) {
      encode_value_binary(v.id, w);
      write_floats(w, v.vector);
      write_option_hash(w, v.text_hash);
    }
    // Checking after each store stops an oversized payload early instead of encoding all of it
    // first.
    if (auto over = metadata::check_encoded_size(out.size())) return *over;
  }
  if (with_relationships) {
    w.write_length(payload.relationship_stores.size());
    for (const CarriedRelationshipStore& s : payload.relationship_stores) {
      w.write_str(s.relationship_type);
      w.write_str(s.text_column);
      w.write_varint_u64(s.dimension);
      write_option_text(w, s.metric);
      write_option_text(w, s.model);
      write_option_text(w, s.key_property);
      w.write_length(s.vectors.size());
      for (const CarriedRelationshipVector& v : s.vectors) {
        w.write_str(v.source_type);
        encode_value_binary(v.source_id, w);
        w.write_str(v.target_type);
        encode_value_binary(v.target_id, w);
        w.write_option_tag(v.key.has_value());
        if (v.key) encode_value_binary(*v.key, w);
        write_floats(w, v.vector);
        write_option_hash(w, v.text_hash);
      }
      if (auto over = metadata::check_encoded_size(out.size())) return *over;
    }
  }
  // Covers the counts written when a section has no stores, which the checks inside the loops do
  // not reach.
  if (auto over = metadata::check_encoded_size(out.size())) return *over;
  return out;
}

CodecResult<EmbeddingFilePayload> decode_embedding_file_payload(std::span<const std::uint8_t> payload,
                                                                std::uint32_t version) {
  if (payload.size() > metadata::kPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{payload.size(), metadata::kPayloadLimit}};
  PostcardReader r(payload);
  EmbeddingFilePayload out;
  auto nodes = read_stores<ExportedNodeStore>(r, &read_node_store);
  if (!nodes.ok()) return nodes.error();
  out.node_stores = std::move(nodes).value();
  // In the node-only version the payload ends after the node stores, so the relationship list
  // stays empty.
  if (version >= kEmbeddingFileVersion) {
    auto relationships = read_stores<CarriedRelationshipStore>(r, &read_relationship_store);
    if (!relationships.ok()) return relationships.error();
    out.relationship_stores = std::move(relationships).value();
  }
  // The payload must be used up exactly. This also catches a relationship section under a
  // node-only version, whose bytes would be left over here.
  if (!r.at_end()) return BinaryCodecError{BinaryCodecError::TrailingBytes{r.remaining()}};
  return out;
}

Result<std::string> embedding_file_bytes(const EmbeddingFilePayload& payload) {
  // The content picks the version: without relationship stores the file takes the node-only
  // layout. The same flag steers the encoder and the version number, which keeps the two in
  // agreement.
  const bool with_relationships = !payload.relationship_stores.empty();
  auto encoded = encode_embedding_file_payload(payload, with_relationships);
  if (!encoded.ok()) {
    return file_error(IoErrorKind::Other, "Failed to serialize embeddings: " + encoded.error().to_string());
  }
  const std::uint32_t version = with_relationships ? kEmbeddingFileVersion : kEmbeddingFileNodeOnlyVersion;
  std::string out(kMagic.begin(), kMagic.end());
  // Lowest byte first, whatever the machine's own order: a version of 2 would be stored as 02 00
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(metadata::kBinaryCodecTag));
  TESSEL_TRY(gzip_member(encoded.value(), out));
  return out;
}

Result<EmbeddingFilePayload> parse_embedding_file(std::span<const std::uint8_t> bytes) {
  // Eight bytes cover the magic and the version. The codec tag is tested further down, so that a
  // short file of an unsupported version is refused for its version.
  if (bytes.size() < 8) return file_error(IoErrorKind::Other, "File is too small to be a valid .tqze file.");
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return file_error(IoErrorKind::Other, "Not a valid .tqze file (bad magic bytes).");
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) version |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
  if (version > kEmbeddingFileVersion)
    return file_error(
        IoErrorKind::Other,
        fmt::format("Embedding file version {} is newer than supported version {}. Please upgrade tessel.", version,
                    kEmbeddingFileVersion));
  if (version < kEmbeddingFileNodeOnlyVersion)
    return file_error(IoErrorKind::InvalidData,
                      metadata::retired_format_message(fmt::format(".tqze embedding file v{}", version)));
  // Smaller sizes were refused above, so equality is enough to protect the read of the ninth byte.
  if (bytes.size() == 8)
    return file_error(IoErrorKind::Other,
                      fmt::format("Embedding file v{} is truncated before its codec tag.", version));
  if (bytes[8] != metadata::kBinaryCodecTag) {
    const BinaryCodecError e{BinaryCodecError::UnknownCodecVersion{bytes[8]}};
    return file_error(IoErrorKind::Other, "Invalid .tqze codec tag: " + e.to_string());
  }
  // A file that ends right after the tag passes an empty span, which gunzip_member refuses as a
  // member without an end.
  const std::string payload = TESSEL_TRY(gunzip_member(bytes.subspan(kHeaderSize), metadata::kPayloadLimit));
  if (auto refused = metadata::admit_payload(payload.size(), payload.capacity()))
    return file_error(IoErrorKind::InvalidData,
                      "Failed to deserialize embedding data: binary payload envelope is "
                      "invalid: " +
                          refused->to_string());
  auto decoded = decode_embedding_file_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), version);
  if (!decoded.ok())
    return file_error(
        IoErrorKind::InvalidData,
        "Failed to deserialize embedding data: binary deserialization failed: " + decoded.error().to_string());
  return std::move(decoded).value();
}

Result<EmbeddingExportCounts> write_embedding_file(const DirGraph& g, const std::string& path,
                                                   const std::optional<NodeStoreFilter>& filter,
                                                   const RelationshipKeys& keys) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  EmbeddingFilePayload payload;
  EmbeddingExportCounts counts;
  // Relationship stores are exported only without a filter, so a filtered export always has the
  // node-only layout.
  if (!filter) {
    auto captured = capture_relationship_stores(g, keys);
    if (!captured.ok()) return file_error(IoErrorKind::InvalidInput, std::move(captured).message());
    payload.relationship_stores = std::move(captured).value();
    counts.relationship_stores = payload.relationship_stores.size();
    for (const CarriedRelationshipStore& s : payload.relationship_stores)
      counts.relationship_embeddings += s.vectors.size();
  }
  std::vector<std::pair<const std::pair<std::string, std::string>*, const EmbeddingStore*>> ordered;
  ordered.reserve(g.node_embeddings->size());
  for (const auto& [key, store] : *g.node_embeddings) ordered.emplace_back(&key, &store);
  // Sorted by type and then by column, so the file's order does not hang on how the map iterates.
  // Only pointers are moved about, not the stores.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [key, store] : ordered) {
    // The file holds the column without its store suffix; a key that has no suffix is used whole.
    const std::string text_column = strip_store_suffix(key->second).value_or(key->second);
    if (!filter_admits(filter, key->first, text_column)) continue;
    payload.node_stores.push_back(exported_store(g, key->first, text_column, *store));
    ++counts.stores;
    counts.embeddings += payload.node_stores.back().vectors.size();
  }
  // All bytes exist before the target path is touched, so a failure to encode or compress leaves
  // an existing file as it was.
  const std::string bytes = TESSEL_TRY(embedding_file_bytes(payload));
  const std::string_view pieces[] = {bytes};
  TESSEL_TRY(graph_file::replace_file(path, pieces));
  return counts;
}

// Works in two halves. Reading, parsing, checking and resolving can each refuse the file, and none
// of them installs a store. The installing half then has no refusal of its own: it counts what did
// not fit and goes on.
Result<EmbeddingImportCounts> read_embedding_file(DirGraph& g, const std::string& path, const RelationshipKeys& keys) {
  const std::string bytes = TESSEL_TRY(platform::read_file(path));
  EmbeddingFilePayload payload = TESSEL_TRY(parse_embedding_file(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  if (auto checked = check_node_stores(payload.node_stores); !checked.ok())
    return file_error(IoErrorKind::InvalidData, std::move(checked).message());
  // Resolved ahead of the node stores, so that a refusal here comes before the first of them is
  // replaced.
  auto resolved = resolve_carried_relationship_stores(g, std::move(payload.relationship_stores), keys);
  if (!resolved.ok()) return file_error(IoErrorKind::InvalidInput, std::move(resolved).message());

  EmbeddingImportCounts counts;
  for (ExportedNodeStore& s : payload.node_stores) {
    indexes::ensure_id_index(g, s.node_type);
    EmbeddingStore store = embedding_store_new_with_metric(s.dimension, s.metric);
    store.model = s.model;
    // The check above proved that each vector has this width, so the product is no more than the
    // number of floats already read from the file.
    store.data.reserve(s.vectors.size() * static_cast<std::size_t>(s.dimension));
    std::uint64_t imported = 0;
    for (const ExportedNodeVector& v : s.vectors) {
      // An id unknown to this graph only raises the skipped count; the rest of the store is still
      // imported.
      auto node = indexes::lookup_node_by_id(g, s.node_type, v.id);
      if (!node) {
        ++counts.skipped;
        continue;
      }
      // Checked above: the store's width, finite values.
      if (!embedding_store_set(store, *node, v.vector).ok()) continue;
      // A later vector of the same node replaces the earlier one, hash and all.
      if (v.text_hash) {
        store.text_hashes.insert_or_assign(*node, *v.text_hash);
      } else {
        store.text_hashes.erase(*node);
      }
      // Counts entries, not distinct nodes: two vectors for the same node add 2.
      ++imported;
    }
    // When no entry found its node, a store the graph already has under this name stays in place.
    // A store that was empty in the file is passed over without counting as dropped.
    if (imported == 0) {
      if (!s.vectors.empty()) ++counts.dropped_stores;
      continue;
    }
    // Copied before the call, which moves the store away and needs the written entities as well.
    const std::vector<std::uint64_t> written(store.slot_to_entity);
    install_node_store(g, s.node_type, s.text_column, std::move(store), true, written);
    ++counts.stores;
    counts.imported += imported;
  }
  const RelationshipInstallCounts installed = install_resolved_relationship_stores(g, std::move(resolved).value());
  counts.relationship_stores = installed.stores;
  counts.relationship_imported = installed.vectors;
  counts.relationship_skipped = installed.skipped;
  counts.relationship_dropped_stores = installed.dropped;
  return counts;
}

}  // namespace tessel::embeddings
