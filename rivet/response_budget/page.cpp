/*
 * Renders one bounded page of a retained tool result and searches for the largest page that fits a
 * byte limit. The caller's pointer picks a value from the payload, and rendering wraps a preview
 * of it with sizes, follow-up calls and short side previews. The allowance passed to rendering
 * steers how much detail is shown but is not the page's size, so every candidate page is measured
 * whole. If even the smallest page is too large, the complete result is returned with a budget
 * mark instead.
 */
#include <algorithm>

#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/preview.h"
#include "rivet/response_budget/retained_output.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

constexpr std::string_view kSelectionText =
    "Arrays in original order; object fields prioritize status, summary, warnings, errors, diagnostics and coverage, "
    "then lexical order; paths are JSON Pointers into structuredContent, parsed single-text JSON, single text, or "
    "content blocks (in that order).";
constexpr std::string_view kCoverageText =
    "Presentation preview only. Query limits and tool-level omissions still apply; semantic coverage and "
    "database-wide totals are unknown.";
constexpr std::string_view kRetentionText =
    "Same session, up to 10 minutes; may be evicted at 32 entries / 32 MiB. Expansion never reruns the tool.";
constexpr std::string_view kInspectText = "Use a preview path with the expansion tool to inspect an omitted value.";

// Paths in this preview start at the side value, not at the payload that expansion calls resolve
// against. Renaming them to "location" keeps them from being taken for usable pointers.
json side_preview(const json& value, std::uint64_t allowance) {
  json preview = build_preview(value, "", 0, allowance, 0).object;
  rename_preview_paths(preview);
  return preview;
}

// A missing or non-boolean flag counts as no error.
bool retained_is_error(const json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("isError");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Only describes a call as data; nothing is run. The nested lists are pairs starting with a
// string, which nlohmann::json turns into objects.
json expansion_call(std::string_view tool, std::string_view result_id, std::string_view path, std::uint64_t offset,
                    std::string_view mode) {
  return json{
      {"name", tool},
      {"arguments", {{"result_id", result_id}, {"path", path}, {"offset", offset}, {"response", {{"mode", mode}}}}}};
}

json render_retained_page(const PageContext& context, std::uint64_t allowance) {
  const RetainedOutput& entry = *context.entry;
  const json& selected = *context.selected;
  Preview main = build_preview(selected, context.path, context.offset, allowance, 0);

  json record{{"complete", false},
              {"max_bytes", context.max_bytes},
              {"original_bytes", context.original_bytes},
              {"tool", entry.tool},
              {"result_id", entry.result_id},
              {"scope", side_preview(entry.scope, 400)},
              {"selection", kSelectionText},
              {"coverage", kCoverageText},
              {"retention", kRetentionText},
              {"preview", std::move(main.object)}};
  json next{{"full_result", expansion_call(context.expansion_tool, entry.result_id, "", 0, "full")},
            {"selected_value", expansion_call(context.expansion_tool, entry.result_id, context.path, 0, "full")},
            {"inspect", kInspectText}};
  // A next page is offered only if units remain and this page moved forward. Without the second
  // test a preview that showed nothing would link to itself. With 100 items, offset 20 and end 35,
  // the link carries offset 35.
  if (main.end_offset < value_unit_count(selected) && main.end_offset > context.offset) {
    next["page"] = expansion_call(context.expansion_tool, entry.result_id, context.path, main.end_offset, "bounded");
  }
  record["next"] = std::move(next);

  if (selected.is_string()) {
    const std::string& text = selected.get_ref<const std::string&>();
    // The tail grows with the allowance up to 512 characters: 1600 gives 100, so a 1000-character
    // text skips 900. At allowance 0 the whole text is skipped and the excerpt is empty.
    const std::uint64_t count = std::min<std::uint64_t>(allowance / 16, 512);
    const std::uint64_t total = utf8_char_count(text);
    const std::uint64_t skip = total > count ? total - count : 0;
    record["tail_excerpt"] = text.substr(utf8_skip_chars(text, skip));
  }

  const json& result = entry.result;
  if (result.is_object()) {
    if (result.contains("structuredContent")) {
      // An absent "content" is previewed as null, so the overview is still present.
      const auto content = result.find("content");
      record["content_overview"] = side_preview(content == result.end() ? json() : *content, allowance / 8);
    }
    const auto meta = result.find("_meta");
    if (meta != result.end() && meta->is_object()) {
      // A copy, because the entry is const and later renderings need its metadata intact. The
      // erased key gets its own field with a larger share.
      json others = *meta;
      others.erase("rivet/preview");
      if (!others.empty()) record["metadata_overview"] = side_preview(others, allowance / 8);
      const auto guidance = meta->find("rivet/preview");
      if (guidance != meta->end()) record["domain_guidance"] = side_preview(*guidance, allowance / 4);
    }
  }

  // The record enters the page as serialized text, so the page's size cannot be read off the
  // allowance.
  json page = text_tool_result(compact_json(json{{"response_budget", std::move(record)}}), retained_is_error(result));
  page["structuredContent"] = json{{"rivet/preview", true}};
  return page;
}

// The returned reference points into the entry, which must outlive it. If the flag is set but the
// structured value is absent, the stored payload serves instead.
const json& retained_payload(const RetainedOutput& entry) {
  if (entry.payload_is_structured && entry.result.is_object()) {
    if (const auto structured = entry.result.find("structuredContent"); structured != entry.result.end()) {
      return *structured;
    }
  }
  return entry.payload;
}

json fit_retained_page(const RetainedOutput& entry, const std::string& path, std::uint64_t offset,
                       std::uint64_t max_bytes, std::string_view expansion_tool) {
  const json& payload = retained_payload(entry);
  const json* selected = resolve_json_pointer(payload, path);
  if (selected == nullptr) selected = &payload;  // excluded by the caller; keeps the page sound
  const std::uint64_t result_bytes = entry.result_bytes ? *entry.result_bytes : json_serialized_len(entry.result);
  // The stored payload size is valid only when the pointer selected the payload itself; an inner
  // value has to be measured.
  const std::uint64_t selected_bytes =
      selected == &payload && entry.payload_bytes ? *entry.payload_bytes : json_serialized_len(*selected);
  PageContext context{&entry, selected, path, offset, max_bytes, result_bytes, std::string(expansion_tool)};

  // The allowance-0 page is the fallback if no probe fits.
  json best = render_retained_page(context, 0);
  std::uint64_t low = 0;
  // Sixteen times the value's size, at least 4096, but no more than the limit. A 100-byte value
  // searches up to 4096, or up to 2000 when max_bytes is 2000.
  std::uint64_t high = std::min(max_bytes, std::max<std::uint64_t>(4096, saturating_mul(16, selected_bytes)));
  // Binary search on the allowance. `best` is replaced only by a page that was measured and fits,
  // so the limit holds even if page size does not grow evenly with the allowance.
  while (low <= high) {
    const std::uint64_t mid = low + (high - low) / 2;
    json page = render_retained_page(context, mid);
    if (json_len_within(page, max_bytes)) {
      best = std::move(page);
      // At the maximum mid + 1 would wrap to 0 and restart the search; below, mid - 1 would wrap
      // at 0.
      if (mid == std::numeric_limits<std::uint64_t>::max()) break;
      low = mid + 1;
    } else {
      if (mid == 0) break;
      high = mid - 1;
    }
  }
  // Needed because `best` may still be the allowance-0 page, which nothing has shown to fit.
  if (json_len_within(best, max_bytes)) return best;
  // The mark goes on a copy, leaving the retained entry as it was.
  json whole = entry.result;
  mark_budget_exceeded(whole, max_bytes, kMetadataCannotFitReason);
  return whole;
}

}  // namespace tessel::rivet
