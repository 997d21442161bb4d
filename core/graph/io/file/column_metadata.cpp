/*
 * Turns an Envelope into JSON text and into a postcard payload, reads both back, and builds a
 * mapped column store from one type's entry. Saving renders the same record twice and puts both
 * files in one directory. Loading checks the raw bytes, picks a reader by file name, refuses a
 * record of a newer format and hands back the Envelope. Postcard carries no field names, so the
 * write functions and Decoder must keep the same field order. Names taken from the metadata become
 * paths through the resolve functions, and column tags and indexes are cross-checked before a
 * store is validated.
 */
#include "graph/io/file/column_metadata.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/json_reader.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_json.h"
#include "graph/io/file/graph_sections.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

namespace {

using metadata::JsonReader;
using metadata::RecordField;

// Gives metadata faults one error kind, InvalidData, so callers can tell bad content from a failed
// read.
GraphError column_data_error(std::string message) {
  return disk::disk_error(IoErrorKind::InvalidData, std::move(message));
}

// A FileIo error yields its bare message, so the text can be embedded after a label of the
// caller's own; other errors fall back to their full string form.
std::string io_message(const GraphError& e) {
  if (const auto* f = e.as<GraphError::FileIo>()) return f->error.message;
  return e.to_string();
}

// The path is part of the label because the same file names can occur both in a directory and in
// its seg_000 subdirectory.
std::string label_of(std::string_view path) { return fmt::format("disk graph column metadata '{}'", path); }

// --- JSON writing -------------------------------------------------------------

void put_key(std::string& out, std::string_view key) {
  // The key is copied without escaping, so it has to be a literal free of quotes, backslashes and
  // control characters. Strings that come from data go through write_json_string instead.
  out += '"';
  out += key;
  out += "\":";
}

// Doubled braces are fmt's escape for literal ones: offset 16 and len 8 under the key id_data give
// "id_data":{"offset":16,"len":8}.
void put_region(std::string& out, std::string_view key, const RegionMeta& r) {
  put_key(out, key);
  fmt::format_to(std::back_inserter(out), "{{\"offset\":{},\"len\":{}}}", r.offset, r.len);
}

// Emits the object by hand with no whitespace, in the declaration order of ColumnTypeMeta. A field
// added here also needs an entry in read_type, which looks for the same key names.
void put_type(std::string& out, const ColumnTypeMeta& t) {
  out += '{';
  put_key(out, "type_name");
  write_json_string(t.type_name, out);
  // The format string ends in a comma, so the id_data region can follow directly without a
  // separator of its own.
  fmt::format_to(std::back_inserter(out), ",\"row_count\":{},\"id_is_string\":{},", t.row_count,
                 t.id_is_string ? "true" : "false");
  put_region(out, "id_data", t.id_data);
  out += ',';
  put_region(out, "id_nulls", t.id_nulls);
  out += ',';
  put_region(out, "id_str_data", t.id_str_data);
  out += ',';
  put_region(out, "id_str_offsets", t.id_str_offsets);
  out += ',';
  put_region(out, "title_data", t.title_data);
  out += ',';
  put_region(out, "title_offsets", t.title_offsets);
  out += ',';
  put_region(out, "title_nulls", t.title_nulls);
  out += ",\"col_map\":[";
  // The separator is written before every element but the first, so an empty list comes out as []
  // and a list of two has exactly one comma. The two loops below work the same way.
  for (std::size_t i = 0; i < t.col_map.size(); ++i) {
    const ColMapEntry& c = t.col_map[i];
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"key_u64\":{},\"col_type_str\":", c.key_u64);
    write_json_string(c.col_type_str, out);
    // The last three braces are one placeholder's end followed by an escaped literal brace, which
    // closes the entry: idx 4 gives ,"idx":4}.
    fmt::format_to(std::back_inserter(out), ",\"idx\":{}}}", c.idx);
  }
  out += "],\"fixed_cols\":[";
  for (std::size_t i = 0; i < t.fixed_cols.size(); ++i) {
    const FixedColMeta& c = t.fixed_cols[i];
    if (i != 0) out += ',';
    out += "{\"col_type_str\":";
    write_json_string(c.col_type_str, out);
    out += ',';
    put_region(out, "data", c.data);
    out += ',';
    put_region(out, "nulls", c.nulls);
    out += '}';
  }
  out += "],\"str_cols\":[";
  for (std::size_t i = 0; i < t.str_cols.size(); ++i) {
    const StrColMeta& c = t.str_cols[i];
    if (i != 0) out += ',';
    out += '{';
    put_region(out, "data", c.data);
    out += ',';
    put_region(out, "offsets", c.offsets);
    out += ',';
    put_region(out, "nulls", c.nulls);
    out += '}';
  }
  out += "],";
  put_region(out, "overflow_offsets", t.overflow_offsets);
  out += ',';
  put_region(out, "overflow_data", t.overflow_data);
  fmt::format_to(std::back_inserter(out), ",\"has_overflow\":{}}}", t.has_overflow ? "true" : "false");
}

// The keys here are type names, that is, data, so they are escaped like the values. std::map
// iterates in sorted key order, which makes the text the same for equal maps whatever the
// insertion order.
void put_string_map(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    write_json_string(k, out);
    out += ':';
    write_json_string(v, out);
  }
  out += '}';
}

// --- JSON reading -------------------------------------------------------------

bool read_region(JsonReader& r, RegionMeta& m) {
  // The lambdas write straight into m through references, so a read that fails part way can leave
  // m partly filled. Callers have to drop the record when false comes back.
  const RecordField fields[] = {
      {"offset", [&](JsonReader& x) { return metadata::read_u64(x, m.offset); }, true},
      {"len", [&](JsonReader& x) { return metadata::read_u64(x, m.len); }, true},
  };
  return metadata::read_record(r, "struct RegionMeta", "struct RegionMeta with 2 elements", fields);
}

bool read_col_map_entry(JsonReader& r, ColMapEntry& m) {
  const RecordField fields[] = {
      {"key_u64", [&](JsonReader& x) { return metadata::read_u64(x, m.key_u64); }, true},
      {"col_type_str", [&](JsonReader& x) { return metadata::read_string(x, m.col_type_str); }, true},
      {"idx", [&](JsonReader& x) { return metadata::read_u64(x, m.idx); }, true},
  };
  // The two texts describe the expected shape to read_record; the element count in the second must
  // follow the number of fields above.
  return metadata::read_record(r, "struct ColMapEntry", "struct ColMapEntry with 3 elements", fields);
}

bool read_fixed_col(JsonReader& r, FixedColMeta& m) {
  const RecordField fields[] = {
      {"col_type_str", [&](JsonReader& x) { return metadata::read_string(x, m.col_type_str); }, true},
      {"data", [&](JsonReader& x) { return read_region(x, m.data); }, true},
      {"nulls", [&](JsonReader& x) { return read_region(x, m.nulls); }, true},
  };
  return metadata::read_record(r, "struct FixedColMeta", "struct FixedColMeta with 3 elements", fields);
}

// Takes no type tag, unlike read_fixed_col: membership in str_cols already says that the column
// holds strings.
bool read_str_col(JsonReader& r, StrColMeta& m) {
  const RecordField fields[] = {
      {"data", [&](JsonReader& x) { return read_region(x, m.data); }, true},
      {"offsets", [&](JsonReader& x) { return read_region(x, m.offsets); }, true},
      {"nulls", [&](JsonReader& x) { return read_region(x, m.nulls); }, true},
  };
  return metadata::read_record(r, "struct StrColMeta", "struct StrColMeta with 3 elements", fields);
}

// Reads a JSON array into out, replacing what was there. The element reader is a plain function
// pointer, so one template serves types, col_map, fixed_cols and str_cols. A failed element stops
// the read and is not appended, though the ones before it stay in out.
template <class T>
bool read_list(JsonReader& r, std::vector<T>& out, bool (*element)(JsonReader&, T&)) {
  out.clear();
  return metadata::read_seq(r, [&](JsonReader& x) {
    T item;
    if (!element(x, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

// The table follows the declaration order of ColumnTypeMeta, which matters because a record may
// also arrive as an array with its fields by position. Moving a row would leave keyed input
// readable but assign array input to the wrong fields.
bool read_type(JsonReader& r, ColumnTypeMeta& m) {
  using R = JsonReader;
  const RecordField fields[] = {
      {"type_name", [&](R& x) { return metadata::read_string(x, m.type_name); }, true},
      {"row_count", [&](R& x) { return metadata::read_u32(x, m.row_count); }, true},
      {"id_is_string", [&](R& x) { return metadata::read_bool(x, m.id_is_string); }, true},
      {"id_data", [&](R& x) { return read_region(x, m.id_data); }, true},
      {"id_nulls", [&](R& x) { return read_region(x, m.id_nulls); }, true},
      {"id_str_data", [&](R& x) { return read_region(x, m.id_str_data); }, true},
      {"id_str_offsets", [&](R& x) { return read_region(x, m.id_str_offsets); }, true},
      {"title_data", [&](R& x) { return read_region(x, m.title_data); }, true},
      {"title_offsets", [&](R& x) { return read_region(x, m.title_offsets); }, true},
      {"title_nulls", [&](R& x) { return read_region(x, m.title_nulls); }, true},
      {"col_map", [&](R& x) { return read_list(x, m.col_map, &read_col_map_entry); }, true},
      {"fixed_cols", [&](R& x) { return read_list(x, m.fixed_cols, &read_fixed_col); }, true},
      {"str_cols", [&](R& x) { return read_list(x, m.str_cols, &read_str_col); }, true},
      {"overflow_offsets", [&](R& x) { return read_region(x, m.overflow_offsets); }, true},
      {"overflow_data", [&](R& x) { return read_region(x, m.overflow_data); }, true},
      {"has_overflow", [&](R& x) { return metadata::read_bool(x, m.has_overflow); }, true},
  };
  return metadata::read_record(r, "struct ColumnTypeMeta", "struct ColumnTypeMeta with 16 elements", fields);
}

// --- postcard -------------------------------------------------------------------

void write_region(PostcardWriter& w, const RegionMeta& r) {
  w.write_varint_u64(r.offset);
  w.write_varint_u64(r.len);
}

// The wire form has neither names nor tags, so Decoder::type must read precisely this sequence
// with the same widths. Swapping two regions here would still decode without an error, but into
// the wrong members.
void write_type(PostcardWriter& w, const ColumnTypeMeta& t) {
  w.write_str(t.type_name);
  w.write_varint_u32(t.row_count);
  w.write_bool(t.id_is_string);
  // The seven id and title regions go out in declaration order; the list in Decoder::type must
  // match it entry for entry.
  for (const RegionMeta* r :
       {&t.id_data, &t.id_nulls, &t.id_str_data, &t.id_str_offsets, &t.title_data, &t.title_offsets, &t.title_nulls})
    write_region(w, *r);
  // Each of the three lists is preceded by its element count, which is how the decoder knows where
  // the list ends.
  w.write_length(t.col_map.size());
  for (const ColMapEntry& c : t.col_map) {
    w.write_varint_u64(c.key_u64);
    w.write_str(c.col_type_str);
    w.write_varint_u64(c.idx);
  }
  w.write_length(t.fixed_cols.size());
  for (const FixedColMeta& c : t.fixed_cols) {
    w.write_str(c.col_type_str);
    write_region(w, c.data);
    write_region(w, c.nulls);
  }
  w.write_length(t.str_cols.size());
  for (const StrColMeta& c : t.str_cols) {
    write_region(w, c.data);
    write_region(w, c.offsets);
    write_region(w, c.nulls);
  }
  write_region(w, t.overflow_offsets);
  write_region(w, t.overflow_data);
  w.write_bool(t.has_overflow);
}

// Writes the entry count, then key and value in turn, in the map's sorted order, so equal maps
// give equal bytes.
void write_string_map(PostcardWriter& w, const std::map<std::string, std::string>& map) {
  w.write_length(map.size());
  for (const auto& [k, v] : map) {
    w.write_str(k);
    w.write_str(v);
  }
}

// The decoder's failures carry the reader's message; the caller turns the
// first one into a `Decode` error.
struct Decoder {
  // The single cursor shared by the methods below. Each call continues where the last one stopped,
  // and a failure leaves it in mid-record, so decoding cannot be resumed after an error.
  PostcardReader r;

  // Copies the bytes into an owned string after checking that they are UTF-8. The position in the
  // message is taken after the read, so it marks the end of the bad string and not its start.
  MessageOr<std::string> text() {
    std::string_view s = TESSEL_TRY_MSG(r.read_str());
    if (!storage::utf8_valid(s))
      return fail_text(fmt::format("invalid UTF-8 in a string ending at byte {}", r.position()));
    return std::string(s);
  }
  MessageOr<RegionMeta> region() {
    RegionMeta m;
    // Offset comes first, as in write_region. No range is checked at this stage, because the size
    // of the column file is not known here.
    m.offset = TESSEL_TRY_MSG(r.read_varint_u64());
    m.len = TESSEL_TRY_MSG(r.read_varint_u64());
    return m;
  }
  // Mirror of write_type. The first failing read returns its message at once and the partly filled
  // record is discarded.
  MessageOr<ColumnTypeMeta> type() {
    ColumnTypeMeta t;
    t.type_name = TESSEL_TRY_MSG(text());
    t.row_count = TESSEL_TRY_MSG(r.read_varint_u32());
    t.id_is_string = TESSEL_TRY_MSG(r.read_bool());
    for (RegionMeta* m :
         {&t.id_data, &t.id_nulls, &t.id_str_data, &t.id_str_offsets, &t.title_data, &t.title_offsets, &t.title_nulls})
      *m = TESSEL_TRY_MSG(region());
    // Each entry takes at least 3, 3 and 6 bytes.
    std::size_t n = TESSEL_TRY_MSG(r.read_length(3));
    // Entries are appended one at a time as they decode, so a truncated list ends in an error and
    // not in default-filled entries.
    for (std::size_t i = 0; i < n; ++i) {
      ColMapEntry c;
      c.key_u64 = TESSEL_TRY_MSG(r.read_varint_u64());
      c.col_type_str = TESSEL_TRY_MSG(text());
      c.idx = TESSEL_TRY_MSG(r.read_varint_u64());
      t.col_map.push_back(std::move(c));
    }
    // The argument is the smallest encoding of one entry: one length byte for an empty tag plus
    // two regions of two one-byte varints, 1 + 4 = 5.
    n = TESSEL_TRY_MSG(r.read_length(5));
    for (std::size_t i = 0; i < n; ++i) {
      FixedColMeta c;
      c.col_type_str = TESSEL_TRY_MSG(text());
      c.data = TESSEL_TRY_MSG(region());
      c.nulls = TESSEL_TRY_MSG(region());
      t.fixed_cols.push_back(std::move(c));
    }
    // Three regions of two varints each need at least 3 * 2 = 6 bytes.
    n = TESSEL_TRY_MSG(r.read_length(6));
    for (std::size_t i = 0; i < n; ++i) {
      StrColMeta c;
      c.data = TESSEL_TRY_MSG(region());
      c.offsets = TESSEL_TRY_MSG(region());
      c.nulls = TESSEL_TRY_MSG(region());
      t.str_cols.push_back(c);
    }
    t.overflow_offsets = TESSEL_TRY_MSG(region());
    t.overflow_data = TESSEL_TRY_MSG(region());
    t.has_overflow = TESSEL_TRY_MSG(r.read_bool());
    return t;
  }
  MessageOr<std::vector<ColumnTypeMeta>> types() {
    const std::size_t n = TESSEL_TRY_MSG(r.read_length(39));
    std::vector<ColumnTypeMeta> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(TESSEL_TRY_MSG(type()));
    return out;
  }
  // A later duplicate key replaces the earlier one: the pairs A, x and A, y leave A mapped to y.
  // The 2 given to read_length is one length byte for the key and one for the value.
  MessageOr<std::map<std::string, std::string>> string_map() {
    const std::size_t n = TESSEL_TRY_MSG(r.read_length(2));
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = TESSEL_TRY_MSG(text());
      std::string v = TESSEL_TRY_MSG(text());
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return out;
  }
};

// Whether a name from the metadata is relative and made only of plain
// components.
bool plain_relative(std::string_view name) {
  // An empty name would resolve to the directory itself, and a leading slash of either kind makes
  // the name absolute.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator is caught: for "a/" the second pass starts
  // at 2, equal to the size, finds an empty component and refuses the name. "a//b" fails in the
  // same way.
  while (start <= name.size()) {
    // Both separators count on every platform, so whether a name is accepted does not depend on
    // where the graph is opened.
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // A drive prefix ("C:") names another root.
    if (start == 0 && part.size() >= 2 && part[1] == ':') return false;
    start = end + 1;
  }
  return true;
}

// Sixteen zero-padded hex digits of the type's key give a file name of fixed length that contains
// no character of the type name, which may hold slashes or other characters unfit for a path.
std::string hex_key(std::string_view type_name) { return fmt::format("{:016x}", name_key(type_name).value); }

bool taken_name(const std::vector<std::string>& taken, std::string_view name) {
  return std::find(taken.begin(), taken.end(), name) != taken.end();
}

// Copies offset and length as they are; the check against the mapped file comes later, in
// validate_mapped_column_store.
storage::ColumnRegion column_region(const RegionMeta& r) { return {r.offset, r.len}; }

}  // namespace

// Writes all four keys even when files and sidecars are empty, in which case they appear as {}.
std::string column_metadata_json(const Envelope& envelope) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{{\"format\":{},\"types\":[", envelope.format);
  for (std::size_t i = 0; i < envelope.types.size(); ++i) {
    if (i != 0) out += ',';
    put_type(out, envelope.types[i]);
  }
  out += "],\"files\":";
  put_string_map(out, envelope.files);
  out += ",\"sidecars\":";
  put_string_map(out, envelope.sidecars);
  out += '}';
  return out;
}

// Produces the unframed bytes that decode_column_metadata_payload reads with bare_sequence false:
// format, types, files, sidecars.
std::vector<std::uint8_t> column_metadata_payload(const Envelope& envelope) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter w(bytes);
  w.write_varint_u32(envelope.format);
  w.write_length(envelope.types.size());
  for (const ColumnTypeMeta& t : envelope.types) write_type(w, t);
  write_string_map(w, envelope.files);
  write_string_map(w, envelope.sidecars);
  return bytes;
}

metadata::CodecResult<std::vector<std::uint8_t>> encode_column_metadata(const Envelope& envelope) {
  return metadata::compress_framed_sidecar(column_metadata_payload(envelope));
}

// Accepts the current object form and the older bare array. For an array, format keeps its default
// of 2 and both maps stay empty, so the caller cannot tell the forms apart from the result alone.
MessageOr<Envelope> parse_column_metadata_json(std::string_view text) {
  JsonReader r(text);
  Envelope e;
  bool read = false;
  // The first token decides the form before anything is consumed.
  if (r.peek_token() == '[') {
    read = read_list(r, e.types, &read_type);
  } else {
    const RecordField fields[] = {
        {"format", [&](JsonReader& x) { return metadata::read_u32(x, e.format); }, true},
        {"types", [&](JsonReader& x) { return read_list(x, e.types, &read_type); }, true},
        {"files", [&](JsonReader& x) { return metadata::read_ordered_string_map(x, e.files); }},
        {"sidecars", [&](JsonReader& x) { return metadata::read_ordered_string_map(x, e.sidecars); }},
    };
    read = metadata::read_record(r, "struct Envelope", "struct Envelope with 4 elements", fields);
  }
  // A peek of -1 means that the input is used up. Anything else after a complete document turns
  // the success into a failure, so two concatenated documents are refused.
  if (read && r.peek_token() != -1) read = r.fail_peek("trailing characters");
  if (!read) return fail_text(r.error().to_string());
  return e;
}

metadata::CodecResult<Envelope> decode_column_metadata_payload(std::span<const std::uint8_t> payload,
                                                               bool bare_sequence) {
  Decoder d{PostcardReader(payload)};
  Envelope e;
  // The lambda exists for its return type: TESSEL_TRY_MSG returns early with a message, which this
  // function, returning a CodecResult, then converts into a decode error in one place.
  auto decoded = [&]() -> MessageOr<void> {
    if (!bare_sequence) e.format = TESSEL_TRY_MSG(d.r.read_varint_u32());
    e.types = TESSEL_TRY_MSG(d.types());
    // The old form stops after the types, so format keeps its default and the maps stay empty.
    if (bare_sequence) return {};
    e.files = TESSEL_TRY_MSG(d.string_map());
    e.sidecars = TESSEL_TRY_MSG(d.string_map());
    return {};
  }();
  if (!decoded.ok()) return metadata::BinaryCodecError::decode(std::move(decoded).message());
  // Leftover bytes mean that the payload does not have the layout just read, so the result is
  // refused even though each field decoded.
  if (!d.r.at_end()) return metadata::BinaryCodecError{metadata::BinaryCodecError::TrailingBytes{d.r.remaining()}};
  return e;
}

// Renders both files from the same Envelope, JSON first. The result of each unlink is dropped, so
// the absence of an old file is no error. A failure while encoding the binary form returns with
// the new JSON already in place.
Result<std::string> write_column_metadata(const std::string& dir, const Envelope& envelope) {
  const std::string json_path = platform::path_join(dir, kColumnMetadataJson);
  const std::string json = column_metadata_json(envelope);
  (void)platform::file_system().unlink(json_path);
  TESSEL_TRY(disk::write_new_file(json_path, json.data(), json.size()));
  auto encoded = encode_column_metadata(envelope);
  if (!encoded.ok()) return GraphError::file_io(encoded.error().to_io_error());
  const std::string binary_path = platform::path_join(dir, kColumnMetadataBinary);
  (void)platform::file_system().unlink(binary_path);
  TESSEL_TRY(disk::write_new_file(binary_path, encoded.value().data(), encoded.value().size()));
  return json_path;
}

// The directory is the outer loop, so a JSON file in seg_000 wins over a binary one in dir. Within
// a directory the newest binary form comes first. A failed stat of any kind counts as absent and
// the search moves on.
std::optional<std::string> find_column_metadata_file(const std::string& dir) {
  const std::string seg = platform::path_join(dir, "seg_000");
  for (const std::string& base : {seg, dir})
    for (std::string_view name : {kColumnMetadataBinary, kColumnMetadataBinaryV1, kColumnMetadataJson}) {
      std::string path = platform::path_join(base, name);
      if (platform::file_system().stat(path).ok()) return path;
    }
  return std::nullopt;
}

namespace {
// Refuses a record written in a format newer than this build reads.
Result<void> check_columns_meta_format(const Envelope& record, std::string_view file) {
  // Formats up to and including 2 pass; 3 is refused with a request to upgrade.
  if (record.format > kColumnMetadataFormat)
    return column_data_error(fmt::format(
        "{} uses columns metadata format {}, but this library only supports up to format {}. Please upgrade tessel.",
        file, record.format, kColumnMetadataFormat));
  return ok();
}
}  // namespace

Result<Envelope> load_column_metadata(const std::string& path) {
  const std::string label = label_of(path);
  // With no slash in the path, find_last_of gives npos and adding 1 wraps to 0, so the whole path
  // is taken as the name.
  const std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
  const std::string stored = TESSEL_TRY(platform::read_file(path));
  // Runs on the bytes as stored, before decompression or parsing, so a mismatch is reported as
  // such and not as a syntax error.
  TESSEL_TRY(disk::check_generation_bytes(path, stored));
  if (name == kColumnMetadataJson) {
    // Repeats the parser's test for the array form, skipping the four JSON whitespace characters,
    // because the parsed Envelope does not record which form it came from. Empty or blank text
    // counts as not bare and is left for the parser to refuse.
    const std::size_t start = stored.find_first_not_of(" \t\r\n");
    const bool bare = start != std::string::npos && stored[start] == '[';
    auto parsed = parse_column_metadata_json(stored);
    if (!parsed.ok()) return column_data_error(fmt::format("{} is not valid JSON: {}", label, parsed.message()));
    // A bare array carries no format number, so there is nothing to compare.
    if (!bare) TESSEL_TRY(check_columns_meta_format(*parsed, label));
    return std::move(parsed).value();
  }
  // Declared outside the block because the span passed to admit_disk_sidecar points into this
  // string, which must outlive the decoding below.
  std::string content;
  {
    auto decompressed = decompress_section(stored, std::uint64_t{metadata::kPayloadLimit} + 9, nullptr, name);
    if (!decompressed.ok())
      return column_data_error(
          fmt::format("{} could not be decompressed: {}", label, io_message(decompressed.error())));
    content = std::move(decompressed).value();
  }
  auto payload = metadata::detail::admit_disk_sidecar(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
      content.size());
  if (!payload.ok()) return column_data_error(std::move(payload).message());
  // The payload itself does not say which layout it has, so the file name chooses. Any name other
  // than the JSON and V1 ones is decoded as the current record.
  const bool bare = name == kColumnMetadataBinaryV1;
  auto decoded = decode_column_metadata_payload(*payload, bare);
  if (!decoded.ok()) return column_data_error("disk sidecar payload is undecodable: " + decoded.error().to_string());
  if (!bare) TESSEL_TRY(check_columns_meta_format(decoded.value(), label));
  return std::move(decoded).value();
}

// Tests the name's text alone and does not touch the disk, so success does not mean that the file
// exists.
Result<std::string> resolve_column_file(const std::string& dir, std::string_view relative) {
  if (!plain_relative(relative))
    return column_data_error(fmt::format("column metadata names a file outside its directory: '{}'", relative));
  return platform::path_join(dir, relative);
}

// The general check runs first and rules out empty components. Finding a slash after "columns"
// therefore guarantees a non-empty component behind it: "columns/ab" passes, while "columns",
// "columns/" and "other/ab" are refused.
Result<std::string> resolve_sidecar_dir(const std::string& generation_dir, std::string_view relative) {
  std::string path = TESSEL_TRY(resolve_column_file(generation_dir, relative));
  const std::size_t slash = relative.find_first_of("/\\");
  if (slash == std::string_view::npos || relative.substr(0, slash) != kRawSidecarRoot)
    return column_data_error(
        fmt::format("column metadata names a sidecar outside '{}/': '{}'", kRawSidecarRoot, relative));
  return path;
}

// The result is not added to taken; a caller naming several types must do that between calls. If
// "type_columns/00000000000000ab.bin" is taken, the next candidates end in "-1.bin" and "-2.bin".
std::string type_column_file_name(std::string_view type_name, const std::vector<std::string>& taken) {
  const std::string stem = fmt::format("{}/{}", kTypeColumnsDir, hex_key(type_name));
  std::string name = stem + ".bin";
  for (std::uint64_t n = 1; taken_name(taken, name); ++n) name = fmt::format("{}-{}.bin", stem, n);
  return name;
}

// Same numbering as type_column_file_name but without an extension, since the result names a
// directory. It has the shape that resolve_sidecar_dir accepts.
std::string raw_sidecar_dir_name(std::string_view type_name, const std::vector<std::string>& taken) {
  const std::string stem = fmt::format("{}/{}", kRawSidecarRoot, hex_key(type_name));
  std::string name = stem;
  for (std::uint64_t n = 1; taken_name(taken, name); ++n) name = fmt::format("{}-{}", stem, n);
  return name;
}

// Tests presence and not value, so setting the variable to 0 also asks to skip. The sense is the
// opposite of check_text, so a caller must negate the result before passing it on.
bool skip_utf8_validation() { return std::getenv("TESSEL_SKIP_UTF8_VALIDATION") != nullptr; }

Result<storage::MappedColumnStore> mapped_store_from_meta(const ColumnTypeMeta& meta, CowRef<storage::MappedFile> file,
                                                          bool check_text) {
  using storage::FixedCode;
  using storage::MappedColumnRef;
  auto unreadable = [&](std::string why) {
    return column_data_error(
        fmt::format("disk graph column metadata for type '{}' is unreadable: {}", meta.type_name, why));
  };
  // The position of a word is cast directly to FixedCode, so the list must follow the enum's
  // numeric order: "float64" at index 1 becomes the code with value 1. Reordering either side
  // would silently change column types.
  auto code_of = [](std::string_view word) -> std::optional<FixedCode> {
    static constexpr std::string_view kWords[] = {"int64", "float64",   "uniqueid", "bool",
                                                  "date",  "timestamp", "string"};
    for (std::size_t i = 0; i < std::size(kWords); ++i)
      if (kWords[i] == word) return static_cast<FixedCode>(i);
    return std::nullopt;
  };
  auto unknown_tag = [](std::string_view word) {
    return column_data_error(fmt::format("column type tag '{}' is not one this version of tessel knows", word));
  };
  storage::MappedColumnStore s;
  // Fixed columns are filled one for one from the metadata, which lets the col_map loop below use
  // the same indexes for both lists.
  for (const FixedColMeta& c : meta.fixed_cols) {
    const std::optional<FixedCode> code = code_of(c.col_type_str);
    if (!code) return unknown_tag(c.col_type_str);
    // The word "string" is known to code_of, so it has to be ruled out separately for a column of
    // fixed-width values.
    if (*code == FixedCode::String) return unreadable("a fixed column is tagged \"string\"");
    s.fixed_columns.push_back(storage::FixedColumnRef{column_region(c.data), column_region(c.nulls), *code});
  }
  for (const StrColMeta& c : meta.str_cols)
    s.string_columns.push_back(
        storage::StringColumnRef{column_region(c.data), column_region(c.offsets), column_region(c.nulls)});
  for (const ColMapEntry& c : meta.col_map) {
    const std::optional<FixedCode> code = code_of(c.col_type_str);
    if (!code) return unknown_tag(c.col_type_str);
    const bool text = *code == FixedCode::String;
    // The tag selects which list idx refers to. With two string and five fixed columns, a "string"
    // entry may use 0 or 1 and an "int64" entry 0 to 4.
    const std::size_t bound = text ? meta.str_cols.size() : meta.fixed_cols.size();
    if (c.idx >= bound) return unreadable(fmt::format("column index {} is out of range", c.idx));
    // A fixed column's tag is stored both in fixed_cols and in col_map. If they disagree, its
    // bytes would be read as another type, so the store is refused.
    if (!text && s.fixed_columns[c.idx].code != *code)
      return unreadable(fmt::format("column {} of key {} is tagged '{}' in one place and not in the other", c.idx,
                                    c.key_u64, c.col_type_str));
    // The narrowing of idx to 32 bits comes after the bound check, so a huge stored index is
    // refused and never truncated into a valid one.
    s.add_column(InternedKey{c.key_u64},
                 MappedColumnRef{text ? MappedColumnRef::Kind::String : MappedColumnRef::Kind::Fixed,
                                 static_cast<std::uint32_t>(c.idx)});
  }
  s.row_count = meta.row_count;
  // A string id takes its null region from id_nulls, the same field that fixed ids use. If the id
  // is not a string and both fixed regions are empty, the id members keep their defaults.
  if (meta.id_is_string) {
    s.id_is_text = true;
    s.id_text = storage::TextRegions{column_region(meta.id_str_data), column_region(meta.id_str_offsets),
                                     column_region(meta.id_nulls)};
  } else if (meta.id_data.len != 0 || meta.id_nulls.len != 0) {
    s.id_fixed_data = column_region(meta.id_data);
    s.id_fixed_nulls = column_region(meta.id_nulls);
    // The metadata has no tag for the id type, so it is inferred from the size: 3 rows with 24
    // bytes give Int64, 3 rows with 12 bytes give UniqueId. Zero rows also give UniqueId. The row
    // count is widened first so that the product cannot overflow 32 bits.
    s.id_fixed_code = meta.row_count != 0 && meta.id_data.len == std::uint64_t{meta.row_count} * 8
                          ? FixedCode::Int64
                          : FixedCode::UniqueId;
  }
  s.title = storage::TextRegions{column_region(meta.title_data), column_region(meta.title_offsets),
                                 column_region(meta.title_nulls)};
  s.has_overflow = meta.has_overflow;
  s.overflow_offsets = column_region(meta.overflow_offsets);
  s.overflow_data = column_region(meta.overflow_data);
  s.file = std::move(file);
  // Comes last because it needs the regions, the row count and the file together. Until it
  // succeeds, the offsets in s are unchecked values from the metadata.
  TESSEL_TRY(storage::validate_mapped_column_store(s, meta.type_name, check_text));
  return s;
}

}  // namespace tessel::graph_file
