/*
 * Writes and reads the byte records that hold a row's properties without a column. On the write
 * side, overflow_encode_record starts from a zero count and lets overflow_append_entry add one
 * entry at a time. On the read side, overflow_row_record cuts a row's record out of the data, and
 * the lookup and the full decode go through it with overflow_record_walk, which finds the entry
 * borders, and pass each wanted payload to decode_overflow_value. The walk and the decoder both
 * take payload sizes from overflow_fixed_size, so they agree on where an entry ends.
 */
#include "graph/storage/overflow/overflow_record.h"

#include <cstring>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/prop_map.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"

namespace tessel::storage {
namespace {

// Emits the value's bit pattern low byte first, so doubles and negative numbers need no case of
// their own. T may have at most 8 bytes. The 32-bit value 12 becomes 0C 00 00 00.
template <class T>
void store_le(std::string& out, T value) {
  std::uint64_t v = 0;
  std::memcpy(&v, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kDaysFromYearOne = 719'163;

// C++ division rounds toward zero, which would put times before 1970 on the wrong day. For -1 and
// 86400 the quotient is 0 with a remainder of -1, so it is lowered to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A Timestamp from whole seconds and nanoseconds, or none when it names no
// valid instant (day outside the date type, bad leap second).
std::optional<Timestamp> instant(std::int64_t secs, std::uint32_t nanos) {
  std::int64_t days = floor_div(secs, kSecondsPerDay);
  // The remainder directly: days * 86400 leaves the 64-bit range near its ends.
  std::int64_t sod = secs % kSecondsPerDay;
  // Brings a negative remainder into the day that floor_div chose: -1 second becomes second 86399
  // of day -1.
  if (sod < 0) sod += kSecondsPerDay;
  if (days + kDaysFromYearOne > INT32_MAX || days + kDaysFromYearOne < INT32_MIN) return std::nullopt;
  if (nanos > 1'999'999'999u) return std::nullopt;
  // Nanoseconds of a full second or more stand for a leap second, which is accepted only in the
  // last second of a minute: 86399 % 60 is 59 and passes, 43200 % 60 is 0 and does not.
  if (nanos >= 1'000'000'000u && sod % 60 != 59) return std::nullopt;
  return Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(sod), nanos};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A postcard list of values that fills the payload exactly.
std::optional<Value> decode_list_payload(std::string_view payload) {
  PostcardReader in(as_bytes(payload));
  auto count = in.read_length();
  if (!count.ok()) return std::nullopt;
  ValueList items;
  items.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto v = decode_value_postcard(in);
    if (!v.ok()) return std::nullopt;
    items.push_back(std::move(v).value());
  }
  // Bytes left after the last item make the whole list undecodable, so a wrong count is not taken
  // for a shorter list.
  if (!in.at_end()) return std::nullopt;
  return Value(std::move(items));
}

// A varint entry count, then (text key, value) entries, filling the payload exactly.
std::optional<Value> decode_map_payload(std::string_view payload) {
  PostcardReader in(as_bytes(payload));
  auto count = in.read_length(2);
  if (!count.ok()) return std::nullopt;
  PropEntries entries;
  entries.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto key = in.read_str();
    if (!key.ok()) return std::nullopt;
    auto v = decode_value_postcard(in);
    if (!v.ok()) return std::nullopt;
    entries.emplace_back(std::string(*key), std::move(v).value());
  }
  // The same rule as for lists: either the entries use up the payload or the map is dropped whole.
  if (!in.at_end()) return std::nullopt;
  return Value(prop_map_from_entries(std::move(entries)));
}

}  // namespace

// Zero and none differ here: tag 0 has a payload of no bytes, while none means that a length field
// comes first. A new fixed-size tag must be added here, or the walk would read its payload as a
// length.
std::optional<std::size_t> overflow_fixed_size(std::uint8_t tag) {
  switch (tag) {
    case 0: return 0;
    case 1: return 8;
    case 2: return 8;
    case 3: return 4;
    case 4: return 1;
    case 5: return 4;
    case 7: return 8;
    default: return std::nullopt;
  }
}

// The cursor moves as soon as the payload is known to fit, before it is decoded. A payload that
// fits but has bad contents therefore still moves it; a refused tag or a payload that is too short
// leaves it in place.
std::optional<Value> decode_overflow_value(std::string_view rec, std::size_t& cursor, std::uint8_t tag) {
  if (tag > 11 || tag == 8) return std::nullopt;
  // Without this check the unsigned subtraction below would wrap to a huge remaining size.
  if (cursor > rec.size()) return std::nullopt;
  std::size_t left = rec.size() - cursor;
  const char* p = rec.data() + cursor;
  if (auto fixed = overflow_fixed_size(tag)) {
    if (left < *fixed) return std::nullopt;
    cursor += *fixed;
    switch (tag) {
      case 0: return Value::null();
      case 1: return Value(load_le<std::int64_t>(p));
      case 2: return Value(load_le<double>(p));
      case 3: return Value(UniqueId{load_le<std::uint32_t>(p)});
      case 4: return Value(static_cast<std::uint8_t>(p[0]) != 0);
      case 5: return Value(Date{load_le<std::int32_t>(p)});
      case 7: {
        auto secs = load_le<std::int64_t>(p);
        // Tag 7 has this bound of its own ahead of the day check in instant; tag 11 has only the
        // day check.
        if (secs > 9'223'372'036'854'775LL || secs < -9'223'372'036'854'775LL) return std::nullopt;
        auto ts = instant(secs, 0);
        if (!ts) return std::nullopt;
        return Value(*ts);
      }
      default: return std::nullopt;
    }
  }
  if (left < 4) return std::nullopt;
  std::uint32_t len = load_le<std::uint32_t>(p);
  // The 4 is taken from the side known to hold at least that much, so a huge len cannot wrap the
  // comparison.
  if (left - 4 < len) return std::nullopt;
  std::string_view payload(p + 4, len);
  cursor += 4 + static_cast<std::size_t>(len);
  switch (tag) {
    // Bad sequences are replaced, so a string whose bytes fit always decodes.
    case 6: return Value(utf8_lossy(payload));
    case 11: {
      // 8 bytes of seconds plus 4 of nanoseconds; the two fixed reads below depend on this exact
      // length.
      if (len != 12) return std::nullopt;
      auto ts = instant(load_le<std::int64_t>(payload.data()), load_le<std::uint32_t>(payload.data() + 8));
      if (!ts) return std::nullopt;
      return Value(*ts);
    }
    case 9: return decode_list_payload(payload);
    case 10: return decode_map_payload(payload);
    default: return std::nullopt;
  }
}

std::optional<Value> overflow_record_get(std::string_view record, InternedKey key) {
  std::optional<Value> found;
  // The walk cannot be stopped from the callback, so once the key is settled the flag makes the
  // later entries pass without effect.
  bool done = false;
  overflow_record_walk(record, [&](InternedKey k, std::string_view entry) {
    if (done) return;
    auto tag = static_cast<std::uint8_t>(entry[8]);
    // A skipped tag does not settle the key, so a later entry with the same key can still answer.
    // An entry with a known tag settles it even if its payload fails to decode.
    if (k == key && tag < 12 && tag != 8) {
      // The payload starts after the 8-byte key and the tag byte.
      std::size_t cursor = 9;
      found = decode_overflow_value(entry, cursor, tag);
      done = true;
    }
  });
  return found;
}

std::vector<KeyValue> overflow_record_decode_all(std::string_view record) {
  std::vector<KeyValue> out;
  // The smallest record with an entry is a 2-byte count, an 8-byte key and a tag: 11 bytes.
  if (record.size() < 11) return out;
  bool stopped = false;
  overflow_record_walk(record, [&](InternedKey k, std::string_view entry) {
    if (stopped) return;
    auto tag = static_cast<std::uint8_t>(entry[8]);
    if (tag == 8 || tag > 11) return;
    std::size_t cursor = 9;
    auto v = decode_overflow_value(entry, cursor, tag);
    // Unlike a skipped tag, which is passed over, a payload that fails to decode ends the listing,
    // and the entries already in out are kept.
    if (!v) {
      stopped = true;
      return;
    }
    out.emplace_back(k, std::move(*v));
  });
  return out;
}

std::optional<std::string_view> overflow_row_record(std::string_view offsets, std::string_view data,
                                                    std::uint64_t row) {
  std::uint64_t count = offsets.size() / 8;
  // The last offset is only an end, so 3 offsets describe rows 0 and 1. Testing row alone first
  // keeps row + 1 from wrapping for the largest row number.
  if (row >= count || row + 1 >= count) return std::nullopt;
  auto start = load_le<std::uint64_t>(offsets.data() + row * 8);
  auto end = load_le<std::uint64_t>(offsets.data() + (row + 1) * 8);
  // Covers empty and reversed ranges as well as an end past the data, so the substr below stays in
  // range.
  if (start >= end || end > data.size()) return std::nullopt;
  return data.substr(start, end - start);
}

// The entry is built apart from the record and joined at the end, so a false return leaves the
// record as it was. Keys are not compared: a repeated key is appended again, and
// overflow_record_get will answer with the earlier one.
bool overflow_append_entry(std::string& record, InternedKey key, const Value& value) {
  std::string entry;
  store_le(entry, key.value);
  const auto& d = value.data();
  switch (value.tag()) {
    case ValueTag::Null: entry.push_back(0); break;
    case ValueTag::Int64:
      entry.push_back(1);
      store_le(entry, std::get<std::int64_t>(d));
      break;
    case ValueTag::Float64:
      entry.push_back(2);
      store_le(entry, std::get<double>(d));
      break;
    case ValueTag::UniqueId:
      entry.push_back(3);
      store_le(entry, std::get<UniqueId>(d).value);
      break;
    case ValueTag::Boolean:
      entry.push_back(4);
      entry.push_back(std::get<bool>(d) ? 1 : 0);
      break;
    case ValueTag::Date:
      entry.push_back(5);
      store_le(entry, std::get<Date>(d).days);
      break;
    case ValueTag::String: {
      const auto& s = std::get<std::string>(d);
      if (s.size() > UINT32_MAX) return false;
      entry.push_back(6);
      store_le(entry, static_cast<std::uint32_t>(s.size()));
      entry += s;
      break;
    }
    case ValueTag::Timestamp: {
      const auto& t = std::get<Timestamp>(d);
      entry.push_back(11);
      store_le(entry, std::uint32_t{12});
      // The cast makes the product 64-bit; in 32 bits it would overflow after day 24855. Day 2 and
      // second 5 give 172805, which instant splits back into the same pair.
      store_le(entry, static_cast<std::int64_t>(t.date.days) * kSecondsPerDay + t.seconds);
      store_le(entry, t.nanos);
      break;
    }
    case ValueTag::List:
    case ValueTag::Map: {
      // The length goes before the payload, so the payload is built in a buffer first to learn its
      // size.
      std::vector<std::uint8_t> buf;
      PostcardWriter w(buf);
      if (const auto* list = value.as_list()) {
        w.write_length(list->size());
        for (const auto& item : *list) encode_value_binary(item, w);
      } else {
        const PropMap& map = *value.as_map();
        w.write_length(map.entries.size());
        for (const auto& [k, v] : map.entries) {
          w.write_str(k);
          encode_value_binary(v, w);
        }
      }
      if (buf.size() > UINT32_MAX) return false;
      entry.push_back(value.tag() == ValueTag::List ? 9 : 10);
      store_le(entry, static_cast<std::uint32_t>(buf.size()));
      entry.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      break;
    }
    default: return false;
  }
  // An empty or one-byte record is started anew with a count of zero.
  if (record.size() < 2) record.assign(2, '\0');
  auto count =
      static_cast<std::uint16_t>(static_cast<std::uint8_t>(record[0]) | (static_cast<std::uint8_t>(record[1]) << 8));
  // The count has 16 bits; one more than 65535 would wrap to 0 and hide every entry from the walk.
  if (count == UINT16_MAX) return false;
  ++count;
  record[0] = static_cast<char>(count & 0xFF);
  record[1] = static_cast<char>(count >> 8);
  record += entry;
  return true;
}

std::string overflow_encode_record(const std::vector<KeyValue>& entries) {
  std::string rec(2, '\0');
  // A value that cannot be written is left out without notice. The count stays right, because it
  // is raised only for entries that are appended.
  for (const auto& [k, v] : entries) (void)overflow_append_entry(rec, k, v);
  return rec;
}

}  // namespace tessel::storage
