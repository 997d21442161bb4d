/*
 * Decides whether a call's argument count and keyword names fit a parameter description, working
 * on names and numbers alone. match_arguments checks in a fixed order: too many positionals, then
 * the keywords in call order, then missing positionals, then missing keyword-only names. The first
 * misfit ends it and its text is the result. The caller's `filled` array carries the state between
 * these steps, so a slot marked by one argument turns a second one for it into a duplicate.
 */
#include "bridge/arg_match.h"

#include <vector>

#include <fmt/format.h>

namespace tessel::py {
namespace {

const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

std::string missing_message(const ArgSpec& spec, std::span<const std::string_view> names, bool keyword) {
  return fmt::format("{} missing {} required {} {}: {}", spec.full_name(), names.size(),
                     keyword ? "keyword" : "positional", names.size() == 1 ? "argument" : "arguments",
                     quoted_name_list(names));
}

}  // namespace

std::string ArgSpec::full_name() const {
  if (class_name != nullptr) return fmt::format("{}.{}()", class_name, name);
  return fmt::format("{}()", name);
}

std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        // With three names, i = 1 gives a plain comma and i = 2, the last, gives ", and ".
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

std::optional<std::string> match_arguments(const ArgSpec& spec, std::size_t positional_given,
                                           std::span<const std::string_view> keywords,
                                           std::span<std::size_t> keyword_slots, std::span<bool> filled) {
  const std::size_t n_pos = spec.positional.size();
  if (positional_given > n_pos) {
    // Without optional positionals the text names one number; otherwise it names a range, such as
    // 2 to 6.
    if (spec.required_positional == n_pos) {
      return fmt::format("{} takes {} positional arguments but {} {} given", spec.full_name(), n_pos, positional_given,
                         was_were(positional_given));
    }
    return fmt::format("{} takes from {} to {} positional arguments but {} {} given", spec.full_name(),
                       spec.required_positional, n_pos, positional_given, was_were(positional_given));
  }
  // The count check above keeps i below n_pos, so this stays inside `filled`.
  for (std::size_t i = 0; i < positional_given; ++i) filled[i] = true;

  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::string_view kw = keywords[k];
    std::optional<std::size_t> slot;
    // Keyword-only names first, then the positional ones, by their UTF-8 bytes.
    for (std::size_t j = 0; j < spec.keyword_only.size() && !slot; ++j) {
      if (kw == spec.keyword_only[j].name) slot = n_pos + j;
    }
    // Starting at positional_only leaves the names before it unmatched, so one passed by keyword
    // is refused as unexpected.
    for (std::size_t j = spec.positional_only; j < n_pos && !slot; ++j) {
      if (kw == spec.positional[j]) slot = j;
    }
    if (!slot) return fmt::format("{} got an unexpected keyword argument '{}'", spec.full_name(), kw);
    if (filled[*slot]) {
      return fmt::format("{} got multiple values for argument '{}'", spec.full_name(), spec.slot_name(*slot));
    }
    filled[*slot] = true;
    keyword_slots[k] = *slot;
  }

  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < spec.required_positional; ++i) {
    if (!filled[i]) missing.emplace_back(spec.positional[i]);
  }
  if (!missing.empty()) return missing_message(spec, missing, false);
  // `missing` is still empty here, since any missing positional has already returned.
  for (std::size_t j = 0; j < spec.keyword_only.size(); ++j) {
    if (spec.keyword_only[j].required && !filled[n_pos + j]) missing.emplace_back(spec.keyword_only[j].name);
  }
  if (!missing.empty()) return missing_message(spec, missing, true);
  return std::nullopt;
}

}  // namespace tessel::py
