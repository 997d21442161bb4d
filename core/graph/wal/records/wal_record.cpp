/*
 * Translates log records and whole frames to postcard bytes and back. Two templates, put and get,
 * choose a wire form from the field type at compile time and descend through optionals, vectors,
 * pairs and variants down to the basic types; types without a form of their own are handled
 * through the tuple their fields() returns. The bytes hold neither names nor type marks, so both
 * templates must agree on every form and on the field order. Encoding has no error path, while
 * decoding stops at the first failure and passes its message up to decode_wal_frame_payload.
 */
#include "graph/wal/records/wal_record.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"

namespace tessel::wal {
namespace {

// Elements reserved ahead of the data at most, whatever a count claims.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

// These traits recognise a template whatever its arguments are, which is_same cannot do. The
// branches of put and get rely on them.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Checks the call on a non-const object, as get makes it. Put calls fields() on a const one, so a
// type needs both.
template <class T>
concept HasFields = requires(T& t) {
  t.fields();
};

// --- encoding ---------------------------------------------------------------------------

template <class T>
void put(PostcardWriter& w, const T& v);

template <class Tuple>
void put_fields(PostcardWriter& w, const Tuple& fields) {
  // The comma fold runs from left to right, so the order of the tuple is the order on the wire.
  // Reordering fields() changes the format.
  std::apply([&](const auto&... f) { (put(w, f), ...); }, fields);
}

template <class T>
void put(PostcardWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.write_str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.write_varint_u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.write_varint_u64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.write_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.write_f64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    encode_value_binary(v, w);
  } else if constexpr (std::is_same_v<T, Date>) {
    // A date travels as text, and get turns it back with parse_date_text, so the two functions
    // must keep accepting each other's form.
    w.write_str(format_date_text(v));
  } else if constexpr (std::is_same_v<T, Digest>) {
    // Written without a length, because the type fixes the size; get reads exactly v.size() bytes.
    w.write_raw(v);
  } else if constexpr (std::is_same_v<T, VectorEntry>) {
    encode_vector_entry_binary(v.vector, v.stamp, w);
  } else if constexpr (std::is_enum_v<T>) {
    // The enumerator's number is the wire value, and get accepts numbers below kEnumVariants.
    // Enumerators must therefore run from 0 without gaps, and renumbering them changes what stored
    // bytes mean.
    w.write_varint_u32(static_cast<std::uint32_t>(v));
  } else if constexpr (IsOptional<T>::value) {
    w.write_option_tag(v.has_value());
    if (v) put(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.write_length(v.size());
    for (const auto& e : v) put(w, e);
  } else if constexpr (IsPair<T>::value) {
    put(w, v.first);
    put(w, v.second);
  } else if constexpr (IsVariant<T>::value) {
    // The position in the variant is the record's tag: AddNode is written as 0 and RemoveNode as
    // 1. A new alternative belongs at the end, since inserting one earlier shifts the tags after
    // it.
    w.write_varint_u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { put_fields(w, alt.fields()); }, v);
  } else if constexpr (std::is_same_v<T, NodeTimeseries>) {
    // get has no branch for this type and reads it through fields(), which must therefore list the
    // keys first and then the channels.
    put(w, v.keys);
    // Sorted copy of the channel order only; the samples are not copied.
    std::vector<const std::pair<std::string, std::vector<double>>*> order;
    order.reserve(v.channels.size());
    for (const auto& c : v.channels) order.push_back(&c);
    // Sorting by name makes the bytes independent of the order in memory: channels "b", "a" are
    // written as "a", "b" and come back in that order. The stable sort keeps channels of equal
    // name in their original sequence.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.write_length(order.size());
    for (const auto* c : order) put(w, *c);
  } else {
    static_assert(HasFields<T>, "no wire form for this type");
    put_fields(w, v.fields());
  }
}

// --- decoding ---------------------------------------------------------------------------

template <class T>
MessageOr<void> get(PostcardReader& r, T& v);

// The tuple is passed by value but has to hold references, because the values that get stores
// through it must end up in the object being decoded.
template <class Tuple>
MessageOr<void> get_fields(PostcardReader& r, Tuple fields) {
  MessageOr<void> result;
  std::apply(
      [&](auto&... f) {
        // Stops at the first failure: later fields are not read.
        ((result.ok() ? (void)(result = get(r, f)) : (void)0), ...);
      },
      fields);
  return result;
}

MessageOr<std::string> get_text(PostcardReader& r) {
  // Taken before the read, so the message names the byte where the text field starts, not the
  // offending byte within it.
  const std::size_t at = r.position();
  std::string_view text = TESSEL_TRY_MSG(r.read_str());
  if (auto bad = storage::utf8_check(text)) {
    return fail_text(fmt::format("invalid UTF-8 in the text at byte {}: {}", at, bad->to_string()));
  }
  return std::string(text);
}

template <class Alt, std::size_t I, class V>
MessageOr<void> get_alternative(PostcardReader& r, V& v) {
  // Decoded into a local first: if a field fails, the variant keeps the alternative it had.
  Alt alt{};
  TESSEL_TRY_MSG(get_fields(r, alt.fields()));
  v.template emplace<I>(std::move(alt));
  return {};
}

// Turns the run-time index into a compile-time one by comparing it with every position; for index
// 3 just the step with I == 3 decodes anything. An index outside the range matches no step and
// would return success with v untouched, so callers check the range first.
template <class V, std::size_t... I>
MessageOr<void> get_variant(PostcardReader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
  MessageOr<void> result;
  ((index == I ? (void)(result = get_alternative<std::variant_alternative_t<I, V>, I>(r, v)) : (void)0), ...);
  return result;
}

template <class T>
MessageOr<void> get(PostcardReader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = TESSEL_TRY_MSG(get_text(r));
  } else if constexpr (std::is_same_v<T, bool>) {
    v = TESSEL_TRY_MSG(r.read_bool());
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    v = TESSEL_TRY_MSG(r.read_varint_u32());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    v = TESSEL_TRY_MSG(r.read_varint_u64());
  } else if constexpr (std::is_same_v<T, float>) {
    v = TESSEL_TRY_MSG(r.read_f32());
  } else if constexpr (std::is_same_v<T, double>) {
    v = TESSEL_TRY_MSG(r.read_f64());
  } else if constexpr (std::is_same_v<T, Value>) {
    v = TESSEL_TRY_MSG(decode_value_postcard(r));
  } else if constexpr (std::is_same_v<T, Date>) {
    const std::size_t at = r.position();
    std::string text = TESSEL_TRY_MSG(get_text(r));
    auto date = parse_date_text(text);
    if (!date) return fail_text(fmt::format("invalid date text {} at byte {}", quote_debug(text), at));
    v = *date;
  } else if constexpr (std::is_same_v<T, Digest>) {
    auto bytes = TESSEL_TRY_MSG(r.read_raw(v.size()));
    std::copy(bytes.begin(), bytes.end(), v.begin());
  } else if constexpr (std::is_same_v<T, VectorEntry>) {
    v = TESSEL_TRY_MSG(decode_vector_entry_binary(r));
  } else if constexpr (std::is_enum_v<T>) {
    const std::size_t at = r.position();
    std::uint32_t index = TESSEL_TRY_MSG(r.read_varint_u32());
    // Checked before the cast, so that no value without an enumerator reaches the record.
    if (index >= kEnumVariants<T>) {
      return fail_text(
          fmt::format("enum index {} at byte {} is out of range (expected below {})", index, at, kEnumVariants<T>));
    }
    v = static_cast<T>(index);
  } else if constexpr (IsOptional<T>::value) {
    bool present = TESSEL_TRY_MSG(r.read_option_tag());
    if (present) {
      // The optional is assigned after its content has been read completely; a failure leaves v as
      // it was.
      typename T::value_type inner{};
      TESSEL_TRY_MSG(get(r, inner));
      v = std::move(inner);
    } else {
      v.reset();
    }
  } else if constexpr (IsVector<T>::value) {
    // Every element takes at least one byte, so a count above the bytes left
    // is refused before anything is reserved.
    std::size_t n = TESSEL_TRY_MSG(r.read_length(1));
    v.clear();
    // An element can be far larger in memory than on the wire, so the count alone must not decide
    // the allocation. For doubles the cap is 1048576 / 8 = 131072 elements; a longer vector still
    // decodes and grows as elements arrive.
    v.reserve(std::min(n, kMaxReserveBytes / sizeof(typename T::value_type)));
    for (std::size_t i = 0; i < n; ++i) {
      typename T::value_type e{};
      TESSEL_TRY_MSG(get(r, e));
      v.push_back(std::move(e));
    }
  } else if constexpr (IsPair<T>::value) {
    TESSEL_TRY_MSG(get(r, v.first));
    TESSEL_TRY_MSG(get(r, v.second));
  } else if constexpr (IsVariant<T>::value) {
    const std::size_t at = r.position();
    std::uint32_t index = TESSEL_TRY_MSG(r.read_varint_u32());
    // get_variant depends on this check, as it does not report an unknown index itself.
    if (index >= std::variant_size_v<T>) {
      return fail_text(fmt::format("enum index {} at byte {} is out of range (expected below {})", index, at,
                                   std::variant_size_v<T>));
    }
    TESSEL_TRY_MSG(get_variant(r, v, index, std::make_index_sequence<std::variant_size_v<T>>{}));
  } else {
    static_assert(HasFields<T>, "no wire form for this type");
    TESSEL_TRY_MSG(get_fields(r, v.fields()));
  }
  return {};
}

MessageOr<WalRecord> decode_record(PostcardReader& r) {
  const std::size_t at = r.position();
  std::uint32_t tag = TESSEL_TRY_MSG(r.read_varint_u32());
  if (tag >= kWalRecordKinds) {
    return fail_text(
        fmt::format("record tag {} at byte {} is out of range (expected below {})", tag, at, kWalRecordKinds));
  }
  // AddNode is merely a starting value; get_variant replaces it with the alternative the tag
  // selects, also when the tag is 0.
  WalRecord record{AddNode{}};
  TESSEL_TRY_MSG(get_variant(r, record.kind, tag, std::make_index_sequence<kWalRecordKinds>{}));
  return record;
}

}  // namespace

// Adds to the end of out without clearing it, which lets append_wal_record place records back to
// back in one buffer.
void encode_wal_record(const WalRecord& record, std::vector<std::uint8_t>& out) {
  PostcardWriter w(out);
  put(w, record.kind);
}

// Produces the same layout as finish_frame_payload: sequence number, record count, then the
// records with no separators.
std::vector<std::uint8_t> encode_wal_frame_payload(std::uint64_t lsn, std::span<const WalRecord> records) {
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  w.write_varint_u64(lsn);
  w.write_length(records.size());
  for (const WalRecord& record : records) put(w, record.kind);
  return out;
}

CodecResult<WalFrame> decode_wal_frame_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadBytes) {
    return PayloadCodecError{PayloadCodecError::SizeLimit{payload.size(), kMaxPayloadBytes}};
  }
  PostcardReader r(payload);
  WalFrame frame;
  auto lsn = r.read_varint_u64();
  if (!lsn.ok()) return PayloadCodecError::decode(std::move(lsn).message());
  frame.lsn = *lsn;
  auto count = r.read_varint_u64();
  if (!count.ok()) return PayloadCodecError::decode(std::move(count).message());
  // Reserve from the count only when the input could hold that many records.
  if (*count <= r.remaining()) {
    frame.records.reserve(std::min<std::uint64_t>(*count, kMaxReserveBytes / sizeof(WalRecord)));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto record = decode_record(r);
    if (!record.ok()) return PayloadCodecError::decode(std::move(record).message());
    frame.records.push_back(std::move(record).value());
  }
  // Bytes left after the last counted record mean that the count and the content disagree, so the
  // whole frame is refused.
  if (!r.at_end()) return PayloadCodecError{PayloadCodecError::TrailingBytes{r.remaining()}};
  return frame;
}

}  // namespace tessel::wal
