// The date a fluent handle reads as of, and the validity filter a fluent read
// applies: empty (no validity filtering), a filter over nodes and
// connections, or a refusal that the operation reports once it has done its
// work (a date was asked for where no validity interval is declared). The
// valid-time layer builds filters from the handle's date and the call's own
// date arguments; the fluent engine only asks whether a filter is empty,
// applies its tests and reports its refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datatypes/slot_index.h"
#include "datatypes/value.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::fluent {

// The date a handle reads as of, set by date() and by traverse(at=/during=):
// unset (the graph's valid-time default applies), one day, a range of days
// (both ends included) or every version.
struct DateContext {
  enum class Kind : std::uint8_t { Unset = 0, At = 1, During = 2, All = 3 };
  Kind kind = Kind::Unset;
  Date start;  // At: the day; During: the first day
  Date end;    // During: the last day
};

struct ValidityFilter {
  std::function<bool(NodeIndex)> node_valid;
  std::function<bool(EdgeIndex)> edge_valid;
  // A refusal the filter reports after use (a bound it could not read).
  std::function<std::optional<std::string>()> refusal;
};

// A fluent read's validity filter; no filter at all when `filter` is null
// and there is no refusal.
struct FluentFilter {
  std::shared_ptr<const ValidityFilter> filter;
  std::optional<std::string> deferred_refusal;
  // The connection type a traversal refusal concerns.
  std::optional<InternedKey> connection_type;
  // The operation that asked for the filter ("select()", "traverse()", ...).
  std::string label;

  bool empty() const { return filter == nullptr && !deferred_refusal; }
  bool node_valid(NodeIndex n) const { return filter == nullptr || !filter->node_valid || filter->node_valid(n); }
  bool edge_valid(EdgeIndex e) const { return filter == nullptr || !filter->edge_valid || filter->edge_valid(e); }
};

}  // namespace tessel::fluent
