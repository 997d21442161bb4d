/*
 * Writes and reads the two JSON texts that describe a saved disk graph: its metadata record and
 * the manifest of its segments. Rendering goes through a small indenting writer, with nested
 * objects passed along as finished text. Reading goes through tables of named fields whose
 * callbacks store straight into the result, and any parse failure ends the whole read with one I/O
 * error. The version check is a separate step on metadata already read, so the caller has to run
 * it before relying on the other values.
 */
#include "graph/storage/disk/disk_header.h"

#include <array>
#include <charconv>
#include <span>
#include <system_error>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <fmt/format.h>

#include "datatypes/json_reader.h"
#include "graph/storage/disk/disk_error.h"

namespace tessel::disk {
namespace {

using metadata::JsonReader;
using metadata::RecordField;

// Writes `"key": value` lines of one object at `indent` spaces.
class PrettyObject {
 public:
  // Opens the object at once by appending the brace. The writer keeps a reference to the string,
  // which must outlive it, and close() must be called exactly once, after the last field.
  PrettyObject(std::string& out, int indent) : out_(out), indent_(indent) { out_ += "{"; }
  // The value is inserted as it stands, so it must already be valid JSON; the key is quoted but
  // not escaped. The separator goes before each field, which avoids a comma after the last one.
  void field(std::string_view key, std::string_view value) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
    out_ += fmt::format("\"{}\": {}", key, value);
  }
  template <class T>
  void list(std::string_view key, const std::vector<T>& values) {
    // The list is indented from its key's column: in an object at 0, the key and the closing
    // bracket sit at 2 spaces and the values at 4.
    field(key, list_text(values, indent_ + 2));
  }
  // An object without fields closes on the same line as {}; otherwise the brace gets its own line
  // at the object's own indent.
  void close() { out_ += first_ ? "}" : "\n" + std::string(static_cast<std::size_t>(indent_), ' ') + "}"; }

  // Puts one value on each line. For {4, 9} at indent 2 the result is a bracket, 4 and 9 on lines
  // of their own at 4 spaces, then the closing bracket at 2. An empty vector stays on one line.
  template <class T>
  static std::string list_text(const std::vector<T>& values, int indent) {
    if (values.empty()) return "[]";
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      s += i == 0 ? "\n" : ",\n";
      s.append(static_cast<std::size_t>(indent + 2), ' ');
      s += fmt::format("{}", values[i]);
    }
    s += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "]";
    return s;
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

bool read_u32_list(JsonReader& r, std::vector<std::uint32_t>& out) {
  // Cleared first, so the list read replaces what the vector held instead of extending it.
  out.clear();
  return metadata::read_seq(r, [&](JsonReader& rr) {
    std::uint32_t v = 0;
    if (!metadata::read_u32(rr, v)) return false;
    out.push_back(v);
    return true;
  });
}

// Stores directly into out, which may therefore be partly filled when the read fails.
bool read_prop_meta(JsonReader& r, EdgePropertyStoreMeta& out) {
  const std::array<RecordField, 2> fields = {
      RecordField{"offsets_len", [&](JsonReader& rr) { return metadata::read_u64(rr, out.offsets_len); }, true},
      RecordField{"heap_len", [&](JsonReader& rr) { return metadata::read_u64(rr, out.heap_len); }, true},
  };
  return metadata::read_record(r, "struct EdgePropertyStoreMeta", "struct EdgePropertyStoreMeta with 2 elements",
                               fields);
}

// The triples [node type, property, range] of a summary, one value a line.
std::string prop_ranges_text(const std::vector<IndexedPropRange>& ranges, int indent) {
  if (ranges.empty()) return "[]";
  // Each level sits two spaces deeper. With indent 6, as the manifest passes it, the triple's
  // brackets are at 8, its values at 10, the NumericMinMax key at 12 and min and max at 14.
  const std::string pad(static_cast<std::size_t>(indent + 2), ' '), inner(static_cast<std::size_t>(indent + 4), ' ');
  std::string s = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const IndexedPropRange& t = ranges[i];
    // The placeholder carries no data, so its name as a plain string is the whole value; only the
    // numeric kind below replaces it with an object.
    std::string range = "\"StringBloomPlaceholder\"";
    if (t.range.kind == PropRange::Kind::NumericMinMax) {
      const std::string deep(static_cast<std::size_t>(indent + 6), ' '),
          deeper(static_cast<std::size_t>(indent + 8), ' ');
      // Doubled braces are fmt's escape for a literal brace. The opening brace follows the value's
      // indent directly, so only the inner lines and the closing braces bring their own padding.
      range = fmt::format("{{\n{}\"NumericMinMax\": {{\n{}\"min\": {},\n{}\"max\": {}\n{}}}\n{}}}", deep, deeper,
                          t.range.min, deeper, t.range.max, deep, inner);
    }
    s += fmt::format("{}\n{}[\n{}{},\n{}{},\n{}{}\n{}]", i == 0 ? "" : ",", pad, inner, t.node_type, inner, t.property,
                     inner, range, pad);
  }
  s += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "]";
  return s;
}

// `NumericMinMax` with its two values, or `StringBloomPlaceholder`: the
// variant's name as a string (the placeholder only), or an object holding
// the name as its one key.
bool read_prop_range(JsonReader& r, PropRange& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"NumericMinMax", "StringBloomPlaceholder"};
  // Maps a variant name to its kind for both forms, the string and the object; an unknown name
  // fails with a message built from the known names.
  auto kind_of = [&](const std::string& name, PropRange::Kind& kind) {
    if (name == kNames[0]) {
      kind = PropRange::Kind::NumericMinMax;
      return true;
    }
    if (name == kNames[1]) {
      kind = PropRange::Kind::StringBloomPlaceholder;
      return true;
    }
    return r.fail(metadata::unknown_variant_message(name, kNames));
  };
  std::string name;
  const int c = r.peek_token();
  if (c == '"') {
    if (!r.parse_string(name) || !kind_of(name, out.kind)) return false;
    // As a bare string the numeric kind has nowhere to carry its min and max, so it is refused
    // although the name is known.
    if (out.kind == PropRange::Kind::NumericMinMax)
      return r.fail("invalid type: unit variant, expected struct variant");
    return true;
  }
  if (c != '{') return r.invalid_type("enum PropRange");
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  // object_next gives a negative number on error, 0 when the object ends, and otherwise leaves the
  // key in name. An empty object names no variant and is refused.
  const int k = r.object_next(first, name);
  if (k < 0) return false;
  if (k == 0) return r.fail("invalid length 0, expected enum PropRange");
  if (!kind_of(name, out.kind) || !r.object_colon()) return false;
  if (out.kind == PropRange::Kind::NumericMinMax) {
    const std::array<RecordField, 2> fields = {
        RecordField{"min", [&](JsonReader& rr) { return metadata::read_f64(rr, out.min); }, true},
        RecordField{"max", [&](JsonReader& rr) { return metadata::read_f64(rr, out.max); }, true},
    };
    if (!metadata::read_record(r, "struct variant PropRange::NumericMinMax",
                               "struct variant PropRange::NumericMinMax with 2 elements", fields))
      return false;
  } else {
    // In object form the placeholder must be paired with null, as in {"StringBloomPlaceholder":
    // null}; any other value is an error.
    bool was_null = false;
    if (!metadata::take_null(r, was_null)) return false;
    if (!was_null) return r.invalid_type("unit variant");
  }
  // Ends the object after its one key, the counterpart of the opening steps above.
  return metadata::close_variant_object(r);
}

// [node type key, property key, range]: exactly three values.
bool read_prop_range_triple(JsonReader& r, IndexedPropRange& out) {
  constexpr std::string_view kTuple3 = "a tuple of size 3";
  if (r.peek_token() != '[') return r.invalid_type(kTuple3);
  r.advance();
  if (!r.enter()) return false;
  bool first = true;
  for (int i = 0; i < 3; ++i) {
    const int k = r.array_next(first);
    if (k < 0) return false;
    // Here i is the number of values already read: for [7] the second round finds the end and
    // reports length 1.
    if (k == 0) return r.fail(fmt::format("invalid length {}, expected {}", i, kTuple3));
    // Position alone decides the meaning: two integers first, then the range, matching the order
    // prop_ranges_text writes.
    const bool read = i == 0   ? metadata::read_u64(r, out.node_type)
                      : i == 1 ? metadata::read_u64(r, out.property)
                               : read_prop_range(r, out.range);
    if (!read) return false;
  }
  // Three values have been read, so the array must end here. leave() then balances the enter()
  // above; the failing returns skip it because the whole read is given up.
  if (!r.array_close_exact()) return false;
  r.leave();
  return true;
}

bool read_segment_summary(JsonReader& r, SegmentSummary& s) {
  // Makes a field callback for a 32-bit member. The inner lambda refers to the member itself, not
  // to the parameter, so it stays valid after this one returns, for as long as s lives.
  auto u32 = [](std::uint32_t& f) { return [&f](JsonReader& rr) { return metadata::read_u32(rr, f); }; };
  auto conn_types = [&s](JsonReader& rr) {
    s.conn_types.clear();
    // Drops repeated types but keeps the order of first appearance: [5, 6, 5] is stored as 5, 6.
    absl::flat_hash_set<std::uint64_t> seen;
    return metadata::read_seq(rr, [&](JsonReader& e) {
      std::uint64_t key = 0;
      if (!metadata::read_u64(e, key)) return false;
      if (seen.insert(key).second) s.conn_types.push_back(key);
      return true;
    });
  };
  auto type_counts = [&s](JsonReader& rr) {
    s.node_type_counts.clear();
    // Maps each node type to its position in the vector, so a repeated key can be found again
    // without disturbing the order.
    absl::flat_hash_map<std::uint64_t, std::size_t> at;
    return metadata::read_map(rr, [&](JsonReader& e, std::string&& key) {
      std::uint64_t type = 0;
      const char* end = key.data() + key.size();
      // JSON keys are strings, so the type number is parsed from the text. from_chars takes no
      // leading spaces or plus sign and reports overflow; comparing the end pointer refuses
      // trailing text such as 7x.
      auto parsed = std::from_chars(key.data(), end, type);
      if (key.empty() || parsed.ec != std::errc() || parsed.ptr != end)
        return e.fail(fmt::format("invalid node type key `{}`, expected a decimal integer", key));
      std::uint32_t count = 0;
      if (!metadata::read_u32(e, count)) return false;
      // The last count wins while the first position stays: keys 1, 2, 1 with counts 4, 9, 7 give
      // (1, 7), (2, 9). The comparison uses the parsed number, so 01 and 1 are the same key.
      auto [it, fresh] = at.try_emplace(type, s.node_type_counts.size());
      if (fresh)
        s.node_type_counts.emplace_back(type, count);
      else
        s.node_type_counts[it->second].second = count;
      return true;
    });
  };
  auto ranges = [&s](JsonReader& rr) {
    // Unlike the two lists above, repeated triples are all kept, in the order read.
    s.indexed_prop_ranges.clear();
    return metadata::read_seq(rr, [&](JsonReader& e) {
      IndexedPropRange t;
      if (!read_prop_range_triple(e, t)) return false;
      s.indexed_prop_ranges.push_back(t);
      return true;
    });
  };
  // The callbacks hold references to s and to the lambdas' captures, so this table must be used
  // before the function returns.
  const std::array<RecordField, 7> fields = {
      RecordField{"segment_id", u32(s.segment_id), true},
      RecordField{"node_id_lo", u32(s.node_id_lo), true},
      RecordField{"node_id_hi", u32(s.node_id_hi), true},
      RecordField{"edge_count", [&s](JsonReader& rr) { return metadata::read_u64(rr, s.edge_count); }, true},
      RecordField{"conn_types", conn_types},
      RecordField{"node_type_counts", type_counts},
      RecordField{"indexed_prop_ranges", ranges},
  };
  return metadata::read_record(r, "struct SegmentSummary", "struct SegmentSummary with 7 elements", fields);
}

}  // namespace

// Fields are written in the same order as the table in read_disk_graph_meta; keep the two in step
// when a field is added.
std::string render_disk_graph_meta(const DiskGraphMeta& m) {
  std::string out;
  PrettyObject obj(out, 0);
  // fmt prints an 8-bit unsigned integer as a number, not as a character, so the small version
  // fields need no cast.
  obj.field("serde_codec_version", fmt::format("{}", m.serde_codec_version));
  obj.field("node_count", fmt::format("{}", m.node_count));
  obj.field("node_slots_len", fmt::format("{}", m.node_slots_len));
  obj.field("edge_count", fmt::format("{}", m.edge_count));
  obj.field("next_edge_idx", fmt::format("{}", m.next_edge_idx));
  obj.field("out_offsets_len", fmt::format("{}", m.out_offsets_len));
  obj.field("out_edges_len", fmt::format("{}", m.out_edges_len));
  obj.field("in_offsets_len", fmt::format("{}", m.in_offsets_len));
  obj.field("in_edges_len", fmt::format("{}", m.in_edges_len));
  obj.field("edge_endpoints_len", fmt::format("{}", m.edge_endpoints_len));
  obj.list("free_node_slots", m.free_node_slots);
  obj.list("free_edge_slots", m.free_edge_slots);
  obj.field("csr_sorted_by_type", bool_text(m.csr_sorted_by_type));
  obj.field("has_tombstones", bool_text(m.has_tombstones));
  obj.field("edge_properties_format", fmt::format("{}", m.edge_properties_format));
  // The nested object is built in its own string, with indent 2 because its key sits two spaces
  // in, and is handed over only once it is closed.
  std::string nested;
  PrettyObject inner(nested, 2);
  inner.field("offsets_len", fmt::format("{}", m.edge_properties_meta.offsets_len));
  inner.field("heap_len", fmt::format("{}", m.edge_properties_meta.heap_len));
  inner.close();
  obj.field("edge_properties_meta", nested);
  obj.field("csr_layout_version", fmt::format("{}", m.csr_layout_version));
  obj.field("sealed_nodes_bound", fmt::format("{}", m.sealed_nodes_bound));
  obj.field("disk_format", fmt::format("{}", m.disk_format));
  // Written only when it holds a value, so a record that never had this field is rendered without
  // it and reads back as unset.
  if (m.edge_properties_node_refs) obj.field("edge_properties_node_refs", bool_text(*m.edge_properties_node_refs));
  obj.close();
  return out;
}

// Only parses; whether the versions are supported is left to check_disk_graph_meta_versions. The
// callbacks refer to m, so they must all run before it is returned.
Result<DiskGraphMeta> read_disk_graph_meta(std::string_view text) {
  DiskGraphMeta m;
  JsonReader r(text);
  auto u8 = [](std::uint8_t& f) { return [&f](JsonReader& rr) { return metadata::read_u8(rr, f); }; };
  auto u32 = [](std::uint32_t& f) { return [&f](JsonReader& rr) { return metadata::read_u32(rr, f); }; };
  auto u64 = [](std::uint64_t& f) { return [&f](JsonReader& rr) { return metadata::read_u64(rr, f); }; };
  auto boolean = [](bool& f) { return [&f](JsonReader& rr) { return metadata::read_bool(rr, f); }; };
  auto list = [](std::vector<std::uint32_t>& f) { return [&f](JsonReader& rr) { return read_u32_list(rr, f); }; };
  // The order matters for the array form, which goes by position, and edge_properties_node_refs
  // must stay last because it is cut off there.
  const std::array<RecordField, 20> fields = {
      RecordField{"serde_codec_version", u8(m.serde_codec_version)},
      RecordField{"node_count", u64(m.node_count), true},
      RecordField{"node_slots_len", u64(m.node_slots_len), true},
      RecordField{"edge_count", u64(m.edge_count), true},
      RecordField{"next_edge_idx", u32(m.next_edge_idx), true},
      RecordField{"out_offsets_len", u64(m.out_offsets_len), true},
      RecordField{"out_edges_len", u64(m.out_edges_len), true},
      RecordField{"in_offsets_len", u64(m.in_offsets_len), true},
      RecordField{"in_edges_len", u64(m.in_edges_len), true},
      RecordField{"edge_endpoints_len", u64(m.edge_endpoints_len), true},
      RecordField{"free_node_slots", list(m.free_node_slots), true},
      RecordField{"free_edge_slots", list(m.free_edge_slots), true},
      RecordField{"csr_sorted_by_type", boolean(m.csr_sorted_by_type)},
      RecordField{"has_tombstones", boolean(m.has_tombstones)},
      RecordField{"edge_properties_format", u8(m.edge_properties_format)},
      RecordField{"edge_properties_meta", [&](JsonReader& rr) { return read_prop_meta(rr, m.edge_properties_meta); }},
      RecordField{"csr_layout_version", u8(m.csr_layout_version)},
      RecordField{"sealed_nodes_bound", u32(m.sealed_nodes_bound)},
      RecordField{"disk_format", u8(m.disk_format)},
      RecordField{"edge_properties_node_refs",
                  [&](JsonReader& rr) {
                    // Read into a local first, so the optional is set only after a valid boolean
                    // has been parsed.
                    bool v = false;
                    if (!metadata::read_bool(rr, v)) return false;
                    m.edge_properties_node_refs = v;
                    return true;
                  }},
  };
  // The array form holds the 19 fields alone.
  const bool array_form = r.peek_token() == '[';
  const std::span<const RecordField> known = std::span<const RecordField>(fields).first(array_form ? 19 : 20);
  bool done = metadata::read_record(r, "struct DiskGraphMeta", "struct DiskGraphMeta with 19 elements", known);
  // Looks for text after the record only when the record itself was read, so an earlier error
  // keeps its own message.
  if (done) {
    r.skip_ws();
    if (!r.at_end()) done = r.fail_peek("trailing characters");
  }
  // Parse failures have the kind Other while unsupported versions have InvalidData, so a caller
  // can tell the two apart by kind.
  if (!done) return disk_error(IoErrorKind::Other, r.error().to_string());
  return m;
}

// The order decides which message is shown: a newer on-disk format is reported first, even if the
// codec or property format would fail as well.
Result<void> check_disk_graph_meta_versions(const DiskGraphMeta& m) {
  if (m.disk_format > kDiskFormat) {
    return disk_error(IoErrorKind::InvalidData,
                      fmt::format("disk graph uses on-disk format {}, but this library only supports up to format {}. "
                                  "Please upgrade tessel.",
                                  m.disk_format, kDiskFormat));
  }
  // The codec must be exactly 2. Together with the check below, property formats 2 and 3 pass, 0
  // and 1 get this message, and 4 or more get the next one.
  if (m.serde_codec_version != 2 || m.edge_properties_format < 2) {
    return disk_error(
        IoErrorKind::InvalidData,
        "Unsupported pre-0.14 bincode persistence: disk graph snapshot. This build reads Postcard persistence "
        "only. Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; alternatively "
        "rebuild it from the original source.");
  }
  if (m.edge_properties_format >= 4)
    return disk_error(IoErrorKind::InvalidData,
                      fmt::format("unsupported edge property format {}", m.edge_properties_format));
  return ok();
}

// Builds the array by hand, since its elements are objects, and passes it to the outer object as
// one finished value.
std::string render_segment_manifest(const std::vector<SegmentSummary>& segments) {
  std::string out;
  PrettyObject top(out, 0);
  std::string list = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentSummary& s = segments[i];
    list += i == 0 ? "\n    " : ",\n    ";
    // Writes straight into list, right after the indent just added; at indent 4 its keys land at 6
    // spaces.
    PrettyObject obj(list, 4);
    obj.field("segment_id", fmt::format("{}", s.segment_id));
    obj.field("node_id_lo", fmt::format("{}", s.node_id_lo));
    obj.field("node_id_hi", fmt::format("{}", s.node_id_hi));
    obj.field("edge_count", fmt::format("{}", s.edge_count));
    obj.list("conn_types", s.conn_types);
    std::string counts;
    // Indent 6 matches the column of the node_type_counts key, so the closing brace lines up with
    // it. Types become quoted decimal keys, the form read_segment_summary parses back.
    PrettyObject c(counts, 6);
    for (const auto& [type, n] : s.node_type_counts) c.field(fmt::format("{}", type), fmt::format("{}", n));
    c.close();
    obj.field("node_type_counts", counts);
    obj.field("indexed_prop_ranges", prop_ranges_text(s.indexed_prop_ranges, 6));
    obj.close();
  }
  // Without segments the text is just [], otherwise the bracket closes on its own line at the
  // column of the segments key.
  list += segments.empty() ? "]" : "\n  ]";
  top.field("segments", list);
  top.close();
  return out;
}

Result<std::vector<SegmentSummary>> read_segment_manifest(std::string_view text) {
  std::vector<SegmentSummary> segments;
  JsonReader r(text);
  const std::array<RecordField, 1> fields = {RecordField{"segments",
                                                         [&](JsonReader& rr) {
                                                           segments.clear();
                                                           return metadata::read_seq(rr, [&](JsonReader& e) {
                                                             // A new summary for each element, so no value of one
                                                             // segment can carry over into the next; it is added
                                                             // only if it was read completely.
                                                             SegmentSummary s;
                                                             if (!read_segment_summary(e, s)) return false;
                                                             segments.push_back(std::move(s));
                                                             return true;
                                                           });
                                                         },
                                                         true}};
  bool done = metadata::read_record(r, "struct SegmentManifest", "struct SegmentManifest with 1 element", fields);
  if (done) {
    r.skip_ws();
    if (!r.at_end()) done = r.fail_peek("trailing characters");
  }
  // On failure the segments gathered so far are dropped and only the error is returned.
  if (!done) return disk_error(IoErrorKind::Other, r.error().to_string());
  return segments;
}

}  // namespace tessel::disk
