// Argument matching of the call bridge, free of the interpreter: the static
// description of a function's parameters, the placement of positional and
// keyword arguments into parameter slots, and the TypeError texts of a call
// that does not fit. The bridge (bridge.h) feeds it the call's keyword names
// as UTF-8 and moves the argument objects into the slots it reports.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::py {

struct KeywordParam {
  const char* name;
  bool required;
};

// One per function or method with parameters; static data. Slots number the
// positional parameters first, then the keyword-only ones.
// Invariant: required_positional <= positional.size().
struct ArgSpec {
  const char* class_name;  // nullptr for a module function
  const char* name;
  std::span<const char* const> positional;
  std::size_t positional_only;  // 0 everywhere
  std::size_t required_positional;
  std::span<const KeywordParam> keyword_only;

  std::size_t slot_count() const { return positional.size() + keyword_only.size(); }
  const char* slot_name(std::size_t slot) const {
    return slot < positional.size() ? positional[slot] : keyword_only[slot - positional.size()].name;
  }
  // "load()" or "KnowledgeGraph.cypher()": how every argument message begins.
  std::string full_name() const;
};

// The most parameters any entry point takes; the bridge keeps its slots on the stack.
inline constexpr std::size_t kMaxArgSlots = 32;

// Places a call's arguments. `filled` has spec.slot_count() entries and comes
// in all false; positional argument i fills slot i; keyword j fills
// `keyword_slots[j]`. Returns the TypeError text when the call does not fit;
// nothing is then to be converted.
std::optional<std::string> match_arguments(const ArgSpec& spec, std::size_t positional_given,
                                           std::span<const std::string_view> keywords,
                                           std::span<std::size_t> keyword_slots, std::span<bool> filled);

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(std::span<const std::string_view> names);

}  // namespace tessel::py
