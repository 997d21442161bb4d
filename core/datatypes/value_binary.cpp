/*
 * Writes a Value tree as tagged bytes and reads it back. Encoding switches on the tag and recurses
 * through the node, relationship, list and map writers. Decoding mirrors it: decode_value reads
 * the tag and gives containers to decode_nested, whose helpers call decode_value again for their
 * members. Both sides must handle fields in the same order, because the tag alone says how the
 * payload is laid out. A depth passed down the decoders limits nesting, and
 * nested_deeper_than_decodable counts levels the same way, so a value can be tested before it is
 * written.
 */
#include "datatypes/value_binary.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/stack_growth.h"

namespace tessel {
namespace {

// The vector-entry reader reserves at most this many floats before they arrive.
constexpr std::size_t kMaxVectorReserve = 262'144;

// A null map is written as a count of 0, the same bytes as an empty map. decode_map creates a map
// object even for that count, so null comes back as an empty map.
void encode_map_payload(const SharedPropMap& map, PostcardWriter& out) {
  if (!map) {
    out.write_length(0);
    return;
  }
  encode_prop_map_binary(*map, out);
}

// Declared ahead because decode_value and the container decoders below call each other.
MessageOr<Value> decode_value(PostcardReader& in, int depth);

// Returns the entries with unique keys in ascending order, whatever order they arrived in. The
// values stand one level below `depth` and the step is added here, so callers pass the depth of
// the map itself or of the node or relationship that owns it.
MessageOr<SharedPropMap> decode_map(PostcardReader& in, int depth) {
  // Each entry takes at least two bytes: a key length and a value tag.
  const std::size_t count = TESSEL_TRY_MSG(in.read_length(2));
  auto map = std::make_shared<PropMap>();
  // The count comes from the input, so at most 64 slots are reserved ahead; a larger map grows as
  // its entries are actually read.
  map->entries.reserve(std::min<std::size_t>(count, 64));
  bool ascending = true;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view key = TESSEL_TRY_MSG(in.read_str());
    // The comparison is strict, so a repeated key clears the flag just as a smaller one does, and
    // duplicates reach the merge below.
    if (!map->entries.empty() && !(std::string_view(map->entries.back().first) < key)) ascending = false;
    Value v = TESSEL_TRY_MSG(decode_value(in, depth + 1));
    // The key is copied only now, after its value was read, so the view from read_str has to stay
    // valid while the reader moves on.
    map->entries.emplace_back(std::string(key), std::move(v));
  }
  if (ascending) return map;
  // Entries out of key order: sorted by key, the last entry read of equal
  // keys kept.
  auto& entries = map->entries;
  // Stability matters: equal keys must keep their reading order for the merge to let the last one
  // win. Entries b=1, a=2, b=3 become a=2, b=1, b=3 here, and the loop reduces them to a=2, b=3.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // `kept` counts the finished entries at the front. It never passes `i`, so moving an entry down
  // cannot overwrite one still to be visited.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);
      continue;
    }
    // Until a duplicate has been dropped both indexes are equal, and the entry would be moved onto
    // itself.
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return map;
}

// Reads its items at `depth` as given, unlike decode_map, so callers pass the list's own depth
// plus one. The minimum of 1 byte per item is that of a Null, which is a tag with no payload.
MessageOr<ValueList> decode_list(PostcardReader& in, int depth) {
  const std::size_t n = TESSEL_TRY_MSG(in.read_length(1));
  ValueList list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) list.push_back(TESSEL_TRY_MSG(decode_value(in, depth)));
  return list;
}

// Adds no level itself; decode_map puts the property values one below `depth`. A label takes at
// least one byte, the length of an empty text.
MessageOr<NodeValue> decode_node(PostcardReader& in, int depth) {
  NodeValue node;
  node.id = TESSEL_TRY_MSG(in.read_varint_u32());
  const std::size_t nlabels = TESSEL_TRY_MSG(in.read_length(1));
  node.labels.reserve(nlabels);
  for (std::size_t i = 0; i < nlabels; ++i) node.labels.emplace_back(TESSEL_TRY_MSG(in.read_str()));
  node.properties = TESSEL_TRY_MSG(decode_map(in, depth));
  return node;
}

// The order of the reads must match encode_rel_value_binary: the three ids have the same form, so
// a swap would go unnoticed and turn the relationship round.
MessageOr<RelValue> decode_rel(PostcardReader& in, int depth) {
  RelValue rel;
  rel.id = TESSEL_TRY_MSG(in.read_varint_u32());
  rel.start_id = TESSEL_TRY_MSG(in.read_varint_u32());
  rel.end_id = TESSEL_TRY_MSG(in.read_varint_u32());
  rel.rel_type = std::string(TESSEL_TRY_MSG(in.read_str()));
  rel.properties = TESSEL_TRY_MSG(decode_map(in, depth));
  return rel;
}

// A value that holds values (node, relationship, path, list, map), its tag read.
MessageOr<Value> decode_nested(PostcardReader& in, ValueTag tag, int depth) {
  switch (tag) {
    case ValueTag::Node: return Value(TESSEL_TRY_MSG(decode_node(in, depth)));
    case ValueTag::Relationship: return Value(TESSEL_TRY_MSG(decode_rel(in, depth)));
    case ValueTag::Path: {
      PathValue path;
      // The smallest node takes 3 bytes: id, label count and property count. Nodes are read at
      // depth + 1, which puts their property values two levels below the path.
      const std::size_t nnodes = TESSEL_TRY_MSG(in.read_length(3));
      path.nodes.reserve(nnodes);
      for (std::size_t i = 0; i < nnodes; ++i) path.nodes.push_back(TESSEL_TRY_MSG(decode_node(in, depth + 1)));
      // The smallest relationship takes 5 bytes: three ids, the length of an empty type and the
      // property count.
      const std::size_t nrels = TESSEL_TRY_MSG(in.read_length(5));
      path.rels.reserve(nrels);
      for (std::size_t i = 0; i < nrels; ++i) path.rels.push_back(TESSEL_TRY_MSG(decode_rel(in, depth + 1)));
      return Value(std::move(path));
    }
    case ValueTag::List: return Value(TESSEL_TRY_MSG(decode_list(in, depth + 1)));
    case ValueTag::Map: return Value(TESSEL_TRY_MSG(decode_map(in, depth)));
    default: break;
  }
  return fail_text(fmt::format("value tag {} holds no values", static_cast<unsigned>(tag)));
}

// The outermost value has depth 0. A value at depth 1000 is still read; one at 1001 is refused
// before its tag is read.
MessageOr<Value> decode_value(PostcardReader& in, int depth) {
  if (depth > kMaxDecodeDepth) {
    return fail_text(fmt::format("value at byte {} is nested deeper than {} levels", in.position(), kMaxDecodeDepth));
  }
  // Taken before the read, so that an error points at the tag and not at the byte after it.
  const std::size_t tag_at = in.position();
  const std::uint32_t tag = TESSEL_TRY_MSG(in.read_varint_u32());
  if (tag >= static_cast<std::uint32_t>(kValueTagCount)) {
    return fail_text(fmt::format("unknown value tag {} at byte {}", tag, tag_at));
  }
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::UniqueId: return Value(UniqueId{TESSEL_TRY_MSG(in.read_varint_u32())});
    case ValueTag::Int64: return Value(TESSEL_TRY_MSG(in.read_varint_i64()));
    case ValueTag::Float64: return Value(TESSEL_TRY_MSG(in.read_f64()));
    case ValueTag::String: return Value(TESSEL_TRY_MSG(in.read_str()));
    case ValueTag::Boolean: return Value(TESSEL_TRY_MSG(in.read_bool()));
    case ValueTag::Date: {
      const std::size_t at = in.position();
      std::string_view text = TESSEL_TRY_MSG(in.read_str());
      auto date = parse_date_text(text);
      if (!date) return fail_text(fmt::format("invalid date text '{}' at byte {}", text, at));
      return Value(*date);
    }
    case ValueTag::Point: {
      Point p;
      p.lat = TESSEL_TRY_MSG(in.read_f64());
      p.lon = TESSEL_TRY_MSG(in.read_f64());
      return Value(p);
    }
    case ValueTag::Null: return Value::null();
    case ValueTag::NodeRef: return Value(NodeRef{TESSEL_TRY_MSG(in.read_varint_u32())});
    case ValueTag::Duration: {
      Duration d;
      d.months = TESSEL_TRY_MSG(in.read_varint_i32());
      d.days = TESSEL_TRY_MSG(in.read_varint_i32());
      d.seconds = TESSEL_TRY_MSG(in.read_varint_i64());
      return Value(d);
    }
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: {
      // Only values that hold values recurse: they go on on a fresh stack
      // segment when this stack runs short.
      const auto nested = static_cast<ValueTag>(tag);
      if (stack_below(kStackRedZone))
        return on_new_stack(kStackSegment, [&] { return decode_nested(in, nested, depth); });
      return decode_nested(in, nested, depth);
    }
    case ValueTag::Timestamp: {
      const std::size_t at = in.position();
      std::string_view text = TESSEL_TRY_MSG(in.read_str());
      auto ts = parse_timestamp_text(text);
      if (!ts) return fail_text(fmt::format("invalid timestamp text '{}' at byte {}", text, at));
      return Value(*ts);
    }
  }
  // Reached only by a tag that is below kValueTagCount but has no case above.
  return fail_text(fmt::format("unknown value tag {} at byte {}", tag, tag_at));
}

}  // namespace

void encode_value_binary(const Value& value, std::vector<std::uint8_t>& out) {
  PostcardWriter writer(out);
  encode_value_binary(value, writer);
}

// The tag is written as a plain byte but read as a varint. Both forms are the same single byte for
// numbers below 128, and the tags run from 0 to 15.
void encode_value_binary(const Value& value, PostcardWriter& out) {
  out.write_u8(static_cast<std::uint8_t>(value.tag()));
  const Value::Data& d = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: out.write_varint_u32(std::get<UniqueId>(d).value); return;
    case ValueTag::Int64: out.write_varint_i64(std::get<std::int64_t>(d)); return;
    case ValueTag::Float64: out.write_f64(std::get<double>(d)); return;
    case ValueTag::String: out.write_str(std::get<std::string>(d)); return;
    case ValueTag::Boolean: out.write_bool(std::get<bool>(d)); return;
    case ValueTag::Date: out.write_str(format_date_text(std::get<Date>(d))); return;
    case ValueTag::Point:
      out.write_f64(std::get<Point>(d).lat);
      out.write_f64(std::get<Point>(d).lon);
      return;
    case ValueTag::Null: return;
    case ValueTag::NodeRef: out.write_varint_u32(std::get<NodeRef>(d).index); return;
    case ValueTag::Duration: {
      const Duration& dur = std::get<Duration>(d);
      out.write_varint_i32(dur.months);
      out.write_varint_i32(dur.days);
      out.write_varint_i64(dur.seconds);
      return;
    }
    case ValueTag::Node: encode_node_value_binary(*value.as_node(), out); return;
    case ValueTag::Relationship: encode_rel_value_binary(*value.as_rel(), out); return;
    case ValueTag::Path: {
      const PathValue& p = *value.as_path();
      out.write_length(p.nodes.size());
      for (const NodeValue& n : p.nodes) encode_node_value_binary(n, out);
      out.write_length(p.rels.size());
      for (const RelValue& r : p.rels) encode_rel_value_binary(r, out);
      return;
    }
    case ValueTag::List: encode_value_list_binary(*value.as_list(), out); return;
    case ValueTag::Map: encode_map_payload(std::get<SharedPropMap>(d), out); return;
    case ValueTag::Timestamp: out.write_str(format_timestamp_text(std::get<Timestamp>(d))); return;
  }
}

void encode_value_list_binary(std::span<const Value> values, PostcardWriter& out) {
  out.write_length(values.size());
  for (const Value& v : values) encode_value_binary(v, out);
}

// Writes no tag. A Path can therefore use it for its nodes, whose place in the payload already
// tells the reader what they are.
void encode_node_value_binary(const NodeValue& node, PostcardWriter& out) {
  out.write_varint_u32(node.id);
  out.write_length(node.labels.size());
  for (const std::string& label : node.labels) out.write_str(label);
  encode_map_payload(node.properties, out);
}

void encode_rel_value_binary(const RelValue& rel, PostcardWriter& out) {
  out.write_varint_u32(rel.id);
  out.write_varint_u32(rel.start_id);
  out.write_varint_u32(rel.end_id);
  out.write_str(rel.rel_type);
  encode_map_payload(rel.properties, out);
}

// Entries go out in the order the map holds them. When the keys ascend strictly, decode_map can
// return them without sorting.
void encode_prop_map_binary(const PropMap& map, PostcardWriter& out) {
  out.write_length(map.entries.size());
  for (const auto& [key, v] : map.entries) {
    out.write_str(key);
    encode_value_binary(v, out);
  }
}

MessageOr<Value> decode_value_postcard(PostcardReader& in) { return decode_value(in, 0); }
MessageOr<NodeValue> decode_node_value_postcard(PostcardReader& in) { return decode_node(in, 0); }
MessageOr<RelValue> decode_rel_value_postcard(PostcardReader& in) { return decode_rel(in, 0); }
MessageOr<SharedPropMap> decode_prop_map_postcard(PostcardReader& in) { return decode_map(in, 0); }
// Starts at 1 because decode_list expects the depth of the items: they stand where they would in a
// List value at depth 0.
MessageOr<ValueList> decode_value_list_postcard(PostcardReader& in) { return decode_list(in, 1); }

// Uses an explicit stack of containers and stops at the first member found too deep. With 1000
// lists around one integer, the integer stands at depth 1000 and the answer is false; one more
// list puts it at 1001 and gives true.
bool nested_deeper_than_decodable(const Value& value) {
  // Plain values need no visit of their own, since their depth is already tested through the
  // container that holds them.
  auto holds_values = [](const Value& v) {
    switch (v.tag()) {
      case ValueTag::List:
      case ValueTag::Map:
      case ValueTag::Node:
      case ValueTag::Relationship:
      case ValueTag::Path: return true;
      default: return false;
    }
  };
  // Values that hold others, each with its own depth. Members stand one
  // level below their list, map, node or relationship; the property values of
  // a path's nodes and relationships two levels below the path.
  std::vector<std::pair<const Value*, int>> pending{{&value, 0}};
  // Queues the containers among a map's values, which stand at `depth`;
  // false when the map holds values and `depth` is past the limit.
  auto queue_map = [&](const SharedPropMap& map, int depth) {
    // An empty map passes at any `depth`, because no value stands there for the reader to refuse.
    if (!map || map->entries.empty()) return true;
    if (depth > kMaxDecodeDepth) return false;
    for (const auto& entry : map->entries)
      if (holds_values(entry.second)) pending.emplace_back(&entry.second, depth);
    return true;
  };
  while (!pending.empty()) {
    // Copies the pair instead of referring to it: pop_back removes the element, and later
    // emplace_back calls may move the storage.
    const auto [v, depth] = pending.back();
    pending.pop_back();
    switch (v->tag()) {
      case ValueTag::List: {
        const ValueList& list = *v->as_list();
        if (list.empty()) break;
        // One test covers all items, plain ones included, as they share the same depth. An empty
        // list has left the switch by now, so 1001 nested lists with nothing in the innermost are
        // still accepted.
        if (depth + 1 > kMaxDecodeDepth) return true;
        for (const Value& item : list)
          if (holds_values(item)) pending.emplace_back(&item, depth + 1);
        break;
      }
      case ValueTag::Map:
        if (!queue_map(std::get<SharedPropMap>(v->data()), depth + 1)) return true;
        break;
      case ValueTag::Node:
        if (!queue_map(v->as_node()->properties, depth + 1)) return true;
        break;
      case ValueTag::Relationship:
        if (!queue_map(v->as_rel()->properties, depth + 1)) return true;
        break;
      case ValueTag::Path:
        // The + 2 matches decode_nested, which reads a path's nodes and relationships at depth +
        // 1, and decode_map, which adds the second level.
        for (const NodeValue& n : v->as_path()->nodes)
          if (!queue_map(n.properties, depth + 2)) return true;
        for (const RelValue& r : v->as_path()->rels)
          if (!queue_map(r.properties, depth + 2)) return true;
        break;
      default: break;
    }
  }
  return false;
}

MessageOr<Value> decode_value_binary(std::span<const std::uint8_t> bytes) {
  PostcardReader in(bytes);
  Value v = TESSEL_TRY_MSG(decode_value(in, 0));
  // Must follow the value read: only then does the reader's position show whether bytes are left
  // over.
  TESSEL_TRY_MSG(in.expect_end());
  return v;
}

void encode_vector_entry_binary(std::span<const float> vector, std::optional<std::uint64_t> stamp,
                                PostcardWriter& out) {
  out.write_length(vector.size());
  for (float f : vector) out.write_f32(f);
  out.write_option_tag(stamp.has_value());
  if (stamp) out.write_varint_u64(*stamp);
}

MessageOr<VectorEntry> decode_vector_entry_binary(PostcardReader& in) {
  const std::uint64_t count = TESSEL_TRY_MSG(in.read_varint_u64());
  VectorEntry entry;
  // The cap of 262'144 floats limits the first allocation to 1 MiB, whatever count the input
  // states. Longer vectors are still read, growing as the floats arrive, and a count larger than
  // the data ends in a failed read_f32.
  entry.vector.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxVectorReserve)));
  for (std::uint64_t i = 0; i < count; ++i) entry.vector.push_back(TESSEL_TRY_MSG(in.read_f32()));
  // Without a stamp the option byte is the last one read, and entry.stamp stays empty.
  if (TESSEL_TRY_MSG(in.read_option_tag())) entry.stamp = TESSEL_TRY_MSG(in.read_varint_u64());
  return entry;
}

}  // namespace tessel
