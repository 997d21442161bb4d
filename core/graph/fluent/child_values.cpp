/*
 * Gathers, for each parent in the last level of a selection, the values of one property of its
 * children as display texts, and joins such texts into one string with an optional length limit.
 * collect_child_values walks the groups and turns values into text through child_value_text;
 * join_value_texts is a separate step that the caller applies to a record's values.
 */
#include "graph/fluent/child_values.h"

#include <cmath>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/fluent/node_reads.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {
namespace {

// NaN and the infinities are spelled out here, so append_float_shortest receives only finite
// numbers.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  append_float_shortest(out, x);
  return out;
}

// A vacant parent slot is labelled like a parent without a text title, for example "node_7", so
// its record is still produced.
std::string parent_label(const DirGraph& g, NodeIndex parent) {
  if (auto node = resolve_fluent_node(g, parent)) {
    const Value title = node_title_value(*node);
    if (const std::string* s = title.as_string()) return *s;
  }
  return fmt::format("node_{}", parent);
}

}  // namespace

std::string child_value_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return "null";
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: return float_text(*v.as_float());
    case ValueTag::String: return *v.as_string();
    case ValueTag::Boolean: return *v.as_bool() ? "true" : "false";
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      return fmt::format("point({}, {})", float_text(p.lat), float_text(p.lon));
    }
    case ValueTag::NodeRef: return fmt::format("node#{}", std::get<NodeRef>(v.data()).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(v.data());
      return fmt::format("duration(months={}, days={}, seconds={})", d.months, d.days, d.seconds);
    }
    default:
      // Dates come out as "%Y-%m-%d" between quotes; the quotes go.
      if (v.is<ValueTag::Date>()) {
        std::string text = format_value(v, kDisplayTimestampPattern);
        // The size test keeps a text of one lone quote, which is both front and back, from
        // wrapping size() - 2 around.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        return text;
      }
      return format_value(v, kDisplayTimestampPattern);
  }
}

std::vector<ChildValues> collect_child_values(const DirGraph& g, const Selection& selection,
                                              std::string_view property) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<ChildValues> out;
  if (selection.levels.empty()) return out;
  const LevelGroups& groups = selection.levels.back().groups;
  const auto record = [&](NodeIndex parent, const std::vector<NodeIndex>* children) {
    ChildValues r{parent_label(g, parent), {}, parent};
    if (children != nullptr) {
      for (NodeIndex child : *children) {
        auto node = resolve_fluent_node(g, child);
        if (!node) continue;
        storage::StoreValue v = read_property(*node, property);
        // Only a missing value is left out; a value that is present but Null is listed as "null".
        if (v.get() != nullptr) r.values.push_back(child_value_text(*v.get()));
      }
    }
    out.push_back(std::move(r));
  };
  for (const SelectionGroup& group : groups.entries())
    if (group.parent) record(*group.parent, &group.nodes);
  return out;
}

std::string join_value_texts(const std::vector<std::string>& texts, std::optional<std::uint64_t> max_length) {
  std::string joined;
  for (const std::string& t : texts) {
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  if (!max_length || joined.size() <= *max_length) return joined;
  // Room is kept for the dots: "alpha, beta" has 11 bytes, so a limit of 10 cuts at 7 and gives
  // "alpha, ...". The loop below steps back over UTF-8 continuation bytes so that no character is
  // split. Limits of 3 or less leave just the dots.
  std::size_t cut = *max_length > 3 ? *max_length - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  return joined.substr(0, cut) + "...";
}

}  // namespace tessel::fluent
