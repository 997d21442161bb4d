// Test helpers: payload comparison for the scalar Value variants the storage
// layer stores, and printable forms for failure messages.
#pragma once

#include <string>

#include <fmt/format.h>

#include "datatypes/value.h"

namespace tessel::storage::testing {

// Names the type beside the payload, so an Int64 1 and a Float64 1 inside a list print
// differently; same relies on this, as it checks only the outer tags itself.
inline std::string show(const Value& v) {
  const auto& d = v.data();
  switch (v.tag()) {
    case ValueTag::Null: return "Null";
    case ValueTag::Int64: return fmt::format("Int64({})", std::get<std::int64_t>(d));
    case ValueTag::Float64: return fmt::format("Float64({})", std::get<double>(d));
    case ValueTag::UniqueId: return fmt::format("UniqueId({})", std::get<UniqueId>(d).value);
    case ValueTag::Boolean: return fmt::format("Boolean({})", std::get<bool>(d));
    case ValueTag::String: return fmt::format("String({})", std::get<std::string>(d));
    case ValueTag::Date: return fmt::format("Date({})", std::get<Date>(d).days);
    case ValueTag::Timestamp: {
      const auto& t = std::get<Timestamp>(d);
      return fmt::format("Timestamp({}d {}s {}ns)", t.date.days, t.seconds, t.nanos);
    }
    case ValueTag::List: {
      std::string out = "[";
      // Each element is followed by a comma, so a list of 1 and 2 prints as [Int64(1),Int64(2),].
      for (const auto& e : *v.as_list()) out += show(e) + ",";
      return out + "]";
    }
    default: return fmt::format("tag {}", static_cast<int>(v.tag()));
  }
}

// Compares the printed text, not the stored bits; for a tag that show does not list, the tag alone
// decides.
inline bool same(const Value& a, const Value& b) { return a.tag() == b.tag() && show(a) == show(b); }

}  // namespace tessel::storage::testing
