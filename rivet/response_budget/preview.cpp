/*
 * Turns a JSON value into a nested preview of roughly a given size, and builds and resolves the
 * JSON Pointers such previews carry. A value that fits is embedded whole; otherwise strings are
 * excerpted, while objects and arrays show some children, each previewed recursively with an equal
 * share of the allowance. The allowance guides the choice and is no strict bound on the output, so
 * a caller with a hard limit must measure. The end offset returned beside the preview is where a
 * following page starts.
 */
#include "rivet/response_budget/preview.h"

#include <algorithm>
#include <vector>

#include "rivet/list_orders/list_orders.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

json whole_value_preview(const json& value, const std::string& path) {
  return json{{"path", path}, {"complete", true}, {"value", value}};
}

Preview preview_string(const std::string& text, const std::string& path, std::uint64_t offset,
                       std::uint64_t allowance) {
  // Offsets and lengths here are in characters; they become byte positions only through
  // utf8_skip_chars, so a cut does not split a character.
  const std::uint64_t max_chars = allowance / kPreviewBytesPerChar;
  const std::size_t start = utf8_skip_chars(text, offset);
  const std::string_view rest = std::string_view(text).substr(start);
  std::string_view excerpt = rest.substr(0, utf8_skip_chars(rest, max_chars));
  // End on a line boundary when the last line feed lies in the excerpt's
  // second half; an earlier one would throw away too much.
  const std::size_t last_lf = excerpt.rfind('\n');
  // In a 100-byte excerpt a last line feed at byte 70 cuts it to 71 bytes, while one at byte 30
  // leaves it whole.
  if (last_lf != std::string_view::npos && last_lf >= excerpt.size() / 2) excerpt = excerpt.substr(0, last_lf + 1);
  // Counted after the line cut, so `end` is the first character not shown and the next page
  // neither repeats nor loses text.
  const std::uint64_t shown = utf8_char_count(excerpt);
  json preview{
      {"path", path},     {"complete", false},     {"unit", "characters"},           {"total", utf8_char_count(text)},
      {"offset", offset}, {"end", offset + shown}, {"excerpt", std::string(excerpt)}};
  return {std::move(preview), offset + shown};
}

Preview preview_object(const json& object, const std::string& path, std::uint64_t offset, std::uint64_t allowance,
                       std::uint64_t depth) {
  const std::uint64_t total = object.size();
  // At least one member is allowed even on a tiny allowance, so that paging can advance.
  const std::uint64_t fit =
      allowance < kPreviewBytesPerMember ? 1 : std::min(allowance / kPreviewBytesPerMember, kPreviewMostMembers);
  // An offset past the end gives 0 here; a plain subtraction would wrap to a huge count.
  const std::uint64_t remaining = offset < total ? total - offset : 0;
  const std::uint64_t shown = std::min(fit, remaining);

  std::vector<PreviewMember> members;
  members.reserve(object.size());
  for (auto it = object.cbegin(); it != object.cend(); ++it) members.emplace_back(it.key(), &it.value());
  // The offset counts positions in this order, not in the object's own. All members are sorted on
  // every call, so successive pages line up.
  order_preview_members(members);

  json fields = json::array();
  for (std::uint64_t i = 0; i < shown; ++i) {
    const PreviewMember& member = members[offset + i];
    // The division is reached only when shown > 0. With 900 bytes and three members each child
    // gets 300, and it starts at its own offset 0.
    fields.push_back(
        build_preview(*member.second, pointer_child_path(path, member.first), 0, allowance / shown, depth + 1).object);
  }
  // "omitted_fields" covers members before the offset as well as after: 10 in total, offset 4 and
  // 3 shown give 7 omitted and an end of 7.
  json preview{{"path", path},
               {"complete", false},
               {"unit", "fields"},
               {"total", total},
               {"offset", offset},
               {"end", offset + shown},
               {"omitted_fields", total - shown},
               {"fields", std::move(fields)}};
  return {std::move(preview), offset + shown};
}

Preview preview_array(const json& array, const std::string& path, std::uint64_t offset, std::uint64_t allowance,
                      std::uint64_t depth) {
  const std::uint64_t total = array.size();
  const std::uint64_t remaining = offset < total ? total - offset : 0;
  const std::uint64_t sample = std::min(remaining, kPreviewArraySample);
  // Past the upper bound every estimate is the same, so each element is only
  // measured as far as it can still move the sum.
  const std::uint64_t sum_cap = kPreviewElementCostMax * std::max<std::uint64_t>(sample, 1);
  std::uint64_t sum = 0;
  // The sample starts at the offset, so the estimate reflects this page's elements. Once the sum
  // passes the cap the average has reached the upper bound, and measuring more cannot change the
  // cost.
  for (std::uint64_t i = 0; i < sample && sum <= sum_cap; ++i) {
    sum = saturating_add(sum, json_serialized_len_capped(array[offset + i], sum_cap) + kPreviewElementOverhead);
  }
  // The divisor is at least 1, which avoids dividing by zero when nothing remains. Three elements
  // summing to 300 estimate 100 each, so 1000 bytes allow ten if the limits permit.
  const std::uint64_t estimate = sum / std::max<std::uint64_t>(sample, 1);
  const std::uint64_t cost = std::clamp(estimate, kPreviewElementCostMin, kPreviewElementCostMax);
  const std::uint64_t fit = allowance < cost ? 1 : std::min(allowance / cost, kPreviewMostElements);
  const std::uint64_t shown = std::min(fit, remaining);

  json items = json::array();
  for (std::uint64_t i = 0; i < shown; ++i) {
    // The absolute index goes into the child's path, so the pointer resolves against the full
    // array and not the page.
    const std::uint64_t index = offset + i;
    items.push_back(
        build_preview(array[index], pointer_child_path(path, std::to_string(index)), 0, allowance / shown, depth + 1)
            .object);
  }
  json preview{{"path", path},
               {"complete", false},
               {"unit", "items"},
               {"total", total},
               {"offset", offset},
               {"end", offset + shown},
               {"omitted_items", total - shown},
               {"items", std::move(items)}};
  return {std::move(preview), offset + shown};
}

}  // namespace

Preview build_preview(const json& value, const std::string& path, std::uint64_t offset, std::uint64_t allowance,
                      std::uint64_t depth) {
  // Only offset 0 may yield the whole value; a later offset asks for the rest. The end is the full
  // unit count, so no further page is offered.
  if (offset == 0 && json_len_within(value, allowance)) {
    return {whole_value_preview(value, path), value_unit_count(value)};
  }
  // Too deep or too little room: only the number of units is given. The end equals the offset,
  // which tells render_retained_page that no progress was made.
  if (depth >= kPreviewDepthLimit || allowance < kPreviewMinDetailBytes) {
    return {json{{"path", path}, {"complete", false}, {"available", value_unit_count(value)}}, offset};
  }
  if (value.is_string()) return preview_string(value.get_ref<const std::string&>(), path, offset, allowance);
  if (value.is_object()) return preview_object(value, path, offset, allowance, depth);
  if (value.is_array()) return preview_array(value, path, offset, allowance, depth);
  // Numbers, booleans and null cannot be cut, so they are given whole even when they exceed the
  // allowance.
  return {whole_value_preview(value, path), 1};
}

std::string pointer_child_path(std::string_view path, std::string_view token) {
  std::string out;
  out.reserve(path.size() + token.size() + 1);
  out.append(path);
  out.push_back('/');
  for (const char c : token) {
    // Escapes keep a key's own slash from reading as a separator: the key "a/b" becomes "a~1b".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Walks one token at a time and returns a pointer into `root`, or null when a step does not match.
// The empty pointer is the root itself, while "/" looks up the member with an empty name.
const json* resolve_json_pointer(const json& root, std::string_view pointer) {
  const json* current = &root;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', pos);
    const std::string_view raw =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      // A tilde must be followed by 0 or 1. Each pair is decoded once, left to right, so "~01"
      // yields "~1" and not a slash.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return nullptr;
      token.push_back(raw[i + 1] == '0' ? '~' : '/');
      ++i;
    }
    if (current->is_object()) {
      const auto it = current->find(token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      // Nineteen digits stay below 2^64, so the index cannot overflow. "0" is accepted, "01" is
      // not.
      if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::uint64_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      // A scalar has no children, so any token left over fails to resolve.
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    pos = slash + 1;
  }
}

void rename_preview_paths(json& preview) {
  if (!preview.is_object()) return;
  if (const auto it = preview.find("path"); it != preview.end()) {
    // The value is moved out before the erase, which destroys the member the iterator points to.
    json location = std::move(*it);
    preview.erase(it);
    preview["location"] = std::move(location);
  }
  // Only the preview's own child lists are followed. Data embedded under "value" is left alone, so
  // a "path" key in it keeps its name.
  for (const char* list : {"fields", "items"}) {
    const auto it = preview.find(list);
    if (it == preview.end() || !it->is_array()) continue;
    for (json& element : *it) rename_preview_paths(element);
  }
}

}  // namespace tessel::rivet
