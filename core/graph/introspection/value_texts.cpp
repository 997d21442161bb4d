/*
 * Turns graph values, names and counts into the short texts and figures that introspection prints.
 * Value texts branch on the value's tag, and only strings are ever shortened. Distinct property
 * texts are gathered by a scan that fills a cache owned by the caller, while pair counts are
 * resolved from interned keys to names and scaled on the way. Apart from that cache, no state is
 * kept between calls.
 */
#include "graph/introspection/value_texts.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "datatypes/date.h"
#include "datatypes/value_text.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::introspection {

// Each input character is translated once, so the "&" of an entity just written is not escaped
// again. Text that is already escaped is escaped a second time: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the last
    // test. UTF-8 is not decoded: each byte of a multi-byte character passes by itself.
    const auto c = static_cast<unsigned char>(name[i]);
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!start && (i == 0 || !later)) return false;
  }
  return true;
}

std::string float_text(double v) {
  std::string out;
  append_float_shortest(out, v);
  return out;
}

void distinct_property_values(DistinctValueCache& cache, const DirGraph& g, std::string_view type,
                              std::string_view property) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  // An existing entry is returned as it is, even if the graph has changed since; a caller who
  // needs fresh values must pass a new cache.
  if (cache.contains(key)) return;
  std::set<std::string> texts;
  if (auto nodes = g.type_index.nodes_of_type(type)) {
    const InternedKey prop = name_key(property);
    for (storage::NodeIndex n : *nodes) {
      // Counts distinct texts, not nodes, and keeps the first 100 met in index order rather than
      // the 100 smallest.
      if (texts.size() >= kDistinctValueLimit) break;
      std::optional<Value> v = storage::node_property_by_index(g.backend, n, prop);
      if (!v || v->is_null()) continue;
      if (const double* f = v->as_float(); f != nullptr && std::isnan(*f)) continue;
      // Uses the long form, "point(59.5, 10.25)", where value_short_text would give
      // "(59.5,10.25)". Values of different kinds with the same text share one entry.
      texts.insert(value_to_text(*v));
    }
  }
  cache.emplace(key, std::move(texts));
}

std::size_t KeyPairHash::operator()(const std::pair<InternedKey, InternedKey>& p) const {
  InternedKeyHash h;
  // Multiplying one side first keeps the order of the pair significant. A plain XOR would give (a,
  // b) and (b, a) the same hash, and every (a, a) zero.
  return h(p.first) * 0x9E3779B97F4A7C15ULL ^ h(p.second);
}

std::uint64_t scale_count(std::uint64_t count, double factor) {
  // Skips the trip through double, which can't hold every integer above 2^53.
  if (factor == 1.0) return count;
  const double scaled = std::round(static_cast<double>(count) * factor);
  if (std::isnan(scaled) || scaled <= 0.0) return 0;
  // Checked before the cast, because converting a double that is out of range is undefined. The
  // literal rounds to 2^64, the first value that no longer fits.
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

Result<std::vector<std::tuple<std::string, std::string, std::uint64_t>>> scaled_pair_counts(const DirGraph& g,
                                                                                            const PairCounts& counts,
                                                                                            double factor) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
  out.reserve(counts.size());
  for (const auto& [keys, count] : counts) {
    std::string_view first = TESSEL_TRY(resolve_key(*g.interner, keys.first));
    std::string_view second = TESSEL_TRY(resolve_key(*g.interner, keys.second));
    out.emplace_back(std::string(first), std::string(second), scale_count(count, factor));
  }
  return out;
}

namespace {

std::string truncated(const std::string& s, bool truncate, std::size_t max_chars) {
  // Below 4 there would be no room for a character besides the three dots, so the text stays
  // whole.
  if (!truncate || max_chars < 4) return s;
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes are passed over, so characters are counted and the cut never splits
    // one. With a maximum of 10, `cut` is the byte where the eighth character starts: a text of 12
    // characters keeps 7 plus the dots, one of 10 is returned unchanged.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars - 3) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return s;
  return s.substr(0, cut) + "...";
}

std::string timestamp_text(const Timestamp& ts) {
  std::string out = format_date_text(ts.date);
  out += fmt::format(" {:02}:{:02}:{:02}", ts.seconds / 3600, ts.seconds / 60 % 60, ts.seconds % 60);
  if (ts.nanos != 0) {
    // Padding to nine digits keeps the place value before trailing zeros go: 500000000 gives ".5"
    // and 1000 gives ".000001".
    std::string frac = fmt::format("{:09}", ts.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::string value_short_text(const Value& value, bool truncate, std::size_t max_chars) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(value.data()).value);
    case ValueTag::Int64: return std::to_string(*value.as_int());
    case ValueTag::Float64: return float_text(*value.as_float());
    case ValueTag::String: return truncated(*value.as_string(), truncate, max_chars);
    case ValueTag::Boolean: return *value.as_bool() ? "true" : "false";
    case ValueTag::Date: return format_date_text(std::get<Date>(value.data()));
    case ValueTag::Point: {
      const Point& p = std::get<Point>(value.data());
      return fmt::format("({},{})", float_text(p.lat), float_text(p.lon));
    }
    case ValueTag::Null: return "";
    case ValueTag::NodeRef: return fmt::format("node#{}", std::get<NodeRef>(value.data()).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(value.data());
      return fmt::format("dur(M={},D={},S={})", d.months, d.days, d.seconds);
    }
    case ValueTag::Timestamp: return timestamp_text(std::get<Timestamp>(value.data()));
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return format_value(value, kDisplayTimestampPattern);
  }
  return "";
}

std::string attribute_pair_text(std::string_view key, std::string_view value) {
  return fmt::format("{}={}", xml_escape(key), xml_escape(value));
}

std::pair<std::string, std::string> embedding_store_key(std::string_view column) {
  return {std::string(column), fmt::format("{}_emb", column)};
}

}  // namespace tessel::introspection
