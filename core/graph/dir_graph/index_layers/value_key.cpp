#include "graph/dir_graph/index_layers/value_key.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

#include <absl/hash/hash.h>

#include "datatypes/bit_mix.h"

namespace tessel {
namespace {

std::uint64_t mix(std::uint64_t seed, std::uint64_t v) {
  // 64-bit combine (boost-style with a wider constant).
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Floats equal by value hash alike: 0.0 and -0.0 meet, every NaN meets NaN.
std::uint64_t float_bits(double d) {
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  if (d == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(d);
}

// The hash levels take their probe start from the high bits and a tag from
// the low seven, so a combined hash of nearby integers, which differs only in
// its low bits, would send whole runs of keys to one start: every bit is
// spread over the word first.
std::uint64_t spread(std::uint64_t h) { return mix_bits(h); }

std::uint64_t combined_hash(const Value& v) {
  std::uint64_t h = static_cast<std::uint64_t>(v.tag()) * 0x100000001b3ULL;
  switch (v.tag()) {
    case ValueTag::UniqueId: return mix(h, std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return mix(h, static_cast<std::uint64_t>(std::get<std::int64_t>(v.data())));
    case ValueTag::Float64: return mix(h, float_bits(std::get<double>(v.data())));
    case ValueTag::String: return mix(h, absl::HashOf(std::string_view(std::get<std::string>(v.data()))));
    case ValueTag::Boolean: return mix(h, std::get<bool>(v.data()) ? 1 : 0);
    case ValueTag::Date: return mix(h, static_cast<std::uint64_t>(std::get<Date>(v.data()).days));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      return mix(mix(h, float_bits(p.lat)), float_bits(p.lon));
    }
    case ValueTag::Null: return h;
    case ValueTag::NodeRef: return mix(h, std::get<NodeRef>(v.data()).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(v.data());
      return mix(mix(mix(h, static_cast<std::uint64_t>(d.months)), static_cast<std::uint64_t>(d.days)),
                 static_cast<std::uint64_t>(d.seconds));
    }
    case ValueTag::List: {
      for (const Value& e : std::get<ValueList>(v.data())) h = mix(h, hash_value_key(e));
      return h;
    }
    case ValueTag::Map: {
      // Keys only: equal maps have equal keys, and key hashing stays cheap.
      if (const PropMap* m = v.as_map()) {
        for (const auto& [k, _] : m->entries) h = mix(h, absl::HashOf(std::string_view(k)));
      }
      return h;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = std::get<Timestamp>(v.data());
      return mix(mix(mix(h, static_cast<std::uint64_t>(t.date.days)), t.seconds), t.nanos);
    }
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
      // Graph elements are rare as keys; the variant alone keeps the hash
      // consistent with whatever their equality compares.
      return h;
  }
  return h;
}

}  // namespace

std::size_t hash_value_key(const Value& v) { return spread(combined_hash(v)); }

std::size_t ValueListKeyHash::operator()(const ValueList& list) const {
  std::uint64_t h = list.size();
  for (const Value& v : list) h = mix(h, hash_value_key(v));
  return spread(h);
}

bool ValueListKeyEq::operator()(const ValueList& a, const ValueList& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!value_equals(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace tessel
