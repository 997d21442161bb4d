/*
 * Shrinks a thread's JSON in place and records the steps taken. compact_thread_json parses the
 * texts and passes them to compact_thread, which filters bot comments, digests a long list, cuts
 * single oversized items, and only then measures the whole thread in the tier loop. The order
 * matters, since each step works on what the earlier ones left. The optional element store is
 * handed down to the cutting helpers, and the notes gathered on the way are joined into the
 * "_compaction" text.
 */
#include "rivet/compact/thread_compaction.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "rivet/compact/collapse.h"
#include "rivet/compact/patches.h"
#include "rivet/github/github_client.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// The length test comes first because a.size() - 5 would wrap for a shorter name. For "ci[bot]"
// the compare starts at offset 2. A missing or non-string author counts as no bot, so that comment
// is kept.
bool is_bot_comment(const json& c) {
  if (!c.is_object() || !c.contains("author") || !c["author"].is_string()) return false;
  const std::string& a = c["author"].get_ref<const std::string&>();
  return a.size() >= 5 && a.compare(a.size() - 5, 5, "[bot]") == 0;
}

// Any other association, or a missing one, makes the comment a non-maintainer's, which the digest
// neither counts nor highlights.
bool is_maintainer_comment(const json& c) {
  if (!c.is_object() || !c.contains("author_association") || !c["author_association"].is_string()) return false;
  const std::string& a = c["author_association"].get_ref<const std::string&>();
  return a == "COLLABORATOR" || a == "MEMBER" || a == "OWNER";
}

std::string created_or_unknown(const json& c) {
  return c.is_object() && c.contains("created_at") && c["created_at"].is_string() ? c["created_at"].get<std::string>()
                                                                                  : "?";
}

// Needs at least 10 comments, since n - 10 is unsigned and would wrap; the caller passes more than
// 50. The first five and last five stay whole, and indices 5 to n - 6 form the middle. With 51
// comments that is 5 to 45, so mid is 41.
std::string digest_comments(json& thread, json* store) {
  json& comments = thread["comments"];
  const std::size_t n = comments.size();
  const std::size_t mid = n - 10;
  json highlights = json::array();
  std::size_t maintainers = 0;
  json middle = json::array();
  for (std::size_t i = 5; i < n - 5; ++i) {
    json indexed = comments[i];
    // The index is the position after the bot filter. It goes on the copy, so a comment that is
    // not an object is stored as it is.
    if (indexed.is_object()) indexed["_index"] = i;
    const std::string id = fmt::format("comment_{}", i);
    if (store != nullptr) (*store)[id] = json{{"type", "comment"}, {"content", indexed}};
    middle.push_back(indexed);
    if (!is_maintainer_comment(comments[i])) continue;
    // Counting goes on after the highlights are full: with 20 maintainer comments the divider says
    // 20, while the returned note says 15.
    ++maintainers;
    if (highlights.size() >= 15) continue;
    json highlight = comments[i];
    if (highlight.contains("body") && highlight["body"].is_string() &&
        highlight["body"].get_ref<const std::string&>().size() > 300) {
      std::string body = highlight["body"].get<std::string>();
      // body[300] is the first byte to go. While it is a UTF-8 continuation byte the cut steps
      // back, so no character is split: with a three-byte character at bytes 299 to 301 the cut
      // ends at 299. The index is in range because the body is longer than 300.
      std::size_t cut = 300;
      while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
      body.resize(cut);
      highlight["body"] = body + "\xE2\x80\xA6";
    }
    highlight["_element_id"] = id;
    highlight["_index"] = i;
    highlights.push_back(std::move(highlight));
  }
  // The new list is built beside the old one, because the divider and the last five entries still
  // read from comments; the old array is replaced only after that.
  json rebuilt = json::array();
  for (std::size_t i = 0; i < 5; ++i) rebuilt.push_back(comments[i]);
  rebuilt.push_back(json{
      {"author", "[system]"},
      {"body", fmt::format("--- {} comments omitted ({} from maintainers). Date range: {} to {}. Use "
                           "element_id='comments_middle' with grep='pattern' to search. ---",
                           mid, maintainers, created_or_unknown(comments[5]), created_or_unknown(comments[n - 6]))}});
  for (json& h : highlights) rebuilt.push_back(std::move(h));
  if (maintainers > 0) {
    rebuilt.push_back(
        json{{"author", "[system]"}, {"body", "--- end maintainer highlights, recent comments follow ---"}});
  }
  for (std::size_t i = n - 5; i < n; ++i) rebuilt.push_back(comments[i]);
  if (store != nullptr) {
    (*store)["comments_middle"] =
        json{{"type", "comment_segment"}, {"label", "middle"}, {"comment_count", mid}, {"content", std::move(middle)}};
  }
  comments = std::move(rebuilt);
  // The thread's own count is preferred, as it can differ from the number of comments carried
  // here. A missing, negative or non-integer count falls back to n.
  const json count = thread.value("comment_count", json());
  const bool count_ok = count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0);
  return fmt::format("thread digest ({} total comments, 10 shown inline, {} maintainer highlights)",
                     count_ok ? count.get<std::uint64_t>() : n, std::min<std::size_t>(maintainers, 15));
}

// fn gets a reference into the thread, so it edits the comment in place.
void for_each_comment(json& thread, const std::function<void(json&)>& fn) {
  if (!thread.contains("comments") || !thread["comments"].is_array()) return;
  for (json& c : thread["comments"]) {
    if (c.is_object()) fn(c);
  }
}

}  // namespace

std::vector<std::string> compact_thread(json& thread, json* store, std::uint64_t max_bytes,
                                        std::uint64_t per_item_limit) {
  std::vector<std::string> notes;
  if (!thread.is_object()) return notes;
  // Indexing a JSON array or number by a string key throws, so a store that is not an object is
  // treated as absent.
  if (store != nullptr && !store->is_object()) store = nullptr;

  if (thread.contains("comments") && thread["comments"].is_array()) {
    json kept = json::array();
    std::size_t removed = 0;
    for (json& c : thread["comments"]) {
      // A bot comment is not put in the store; just the number removed is kept.
      if (is_bot_comment(c)) {
        ++removed;
      } else {
        kept.push_back(std::move(c));
      }
    }
    thread["comments"] = std::move(kept);
    if (removed > 0) {
      thread["_bot_comments_hidden"] = removed;
      notes.push_back(fmt::format("{} bot comments filtered", removed));
    }
  }
  if (thread.contains("body") && thread["body"].is_string()) {
    thread["body"] = collapse_code_blocks(thread["body"].get<std::string>(), store);
  }
  // Measured after the bot filter, so 50 remaining comments stay as they are and 51 are digested.
  // Running before the per-item cuts lets the middle comments reach the store with their whole
  // bodies.
  if (thread.contains("comments") && thread["comments"].is_array() && thread["comments"].size() > 50) {
    notes.push_back(digest_comments(thread, store));
  }
  std::vector<std::string> per_item;
  if (thread.contains("body") && thread["body"].is_string() &&
      thread["body"].get_ref<const std::string&>().size() > per_item_limit) {
    truncate_body(thread, per_item_limit, store);
    per_item.emplace_back("body truncated (over per-item limit)");
  }
  if (const std::size_t k = collapse_oversized_patches(thread, per_item_limit, store); k > 0) {
    per_item.push_back(fmt::format("{} large patch(es) collapsed (over per-item limit)", k));
  }
  // Unlike the body and patch cuts above, these add no note.
  for_each_comment(thread, [&](json& c) {
    if (c.contains("body") && c["body"].is_string() &&
        c["body"].get_ref<const std::string&>().size() > per_item_limit) {
      truncate_comment(c, per_item_limit, store);
    }
  });
  notes.insert(notes.end(), per_item.begin(), per_item.end());

  // The target is nine tenths of the budget: 60000 gives 54000. The patch ids and the
  // "_compaction" text are added after the last measurement and are not part of the measured size.
  const double scaled = std::floor(0.9 * static_cast<double>(max_bytes));
  const std::uint64_t threshold = scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  int last_tier = 0;
  // The size is taken before each tier, and the effects add up. Nothing is measured after tier 9,
  // so the result can still be over the threshold.
  for (int tier = 1; tier <= 9; ++tier) {
    if (estimate_json_size(thread) <= threshold) break;
    last_tier = tier;
    switch (tier) {
      case 1:
        for_each_comment(thread, [&](json& c) {
          if (c.contains("body") && c["body"].is_string())
            c["body"] = collapse_code_blocks(c["body"].get<std::string>(), store);
        });
        notes.emplace_back("code blocks collapsed");
        break;
      case 2:
        truncate_other_comments(thread, 500, store);
        notes.emplace_back("non-maintainer comments truncated");
        break;
      case 3:
        collapse_long_patches(thread, 80, 20, store);
        notes.emplace_back("large patches (>80 lines) collapsed");
        break;
      case 4:
        truncate_maintainer_comments(thread, 5000, store);
        notes.emplace_back("maintainer comments truncated");
        break;
      case 5:
        collapse_long_patches(thread, 30, 15, store);
        notes.emplace_back("medium patches (>30 lines) collapsed");
        break;
      case 6:
        truncate_body(thread, 5000, store);
        notes.emplace_back("PR body truncated");
        break;
      case 7:
        compact_review_comments(thread, 3, 300, store);
        notes.emplace_back("review comments compacted");
        break;
      case 8:
        remove_all_patches(thread, store);
        notes.emplace_back("all patches removed (use patch_id to drill down)");
        break;
      // Repeats the cuts of tiers 2, 4, 6 and 7 with smaller limits; the body goes from 5000 to
      // 2000, and maintainers now get the same 200 as the others.
      default:
        truncate_body(thread, 2000, store);
        truncate_other_comments(thread, 200, store);
        truncate_maintainer_comments(thread, 200, store);
        compact_review_comments(thread, 1, 150, store);
        notes.emplace_back("aggressive compaction applied");
        break;
    }
  }
  assign_patch_ids(thread, store);
  if (last_tier > 0) {
    thread["_compaction"] = fmt::format("Budget compaction (tier {}). {}. Use element_id to drill down.", last_tier,
                                        fmt::join(notes, "; "));
  } else if (!notes.empty()) {
    thread["_compaction"] = fmt::format("{}. Use element_id to drill down.", fmt::join(notes, "; "));
  }
  return notes;
}

// Only an unparsable thread is an error. An unreadable store is dropped, and store_text then stays
// empty.
std::variant<CompactedThread, std::string> compact_thread_json(std::string_view thread_text,
                                                               const std::optional<std::string>& store_text,
                                                               std::optional<std::uint64_t> max_bytes,
                                                               std::optional<std::uint64_t> per_item_limit) {
  json thread;
  try {
    thread = json::parse(thread_text);
  } catch (const json::parse_error& e) {
    return fmt::format("Invalid JSON: {}", e.what());
  }
  std::optional<json> store;
  if (store_text) {
    json parsed = json::parse(*store_text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) store = std::move(parsed);
  }
  compact_thread(thread, store ? &*store : nullptr, max_bytes.value_or(kThreadBudgetBytes),
                 per_item_limit.value_or(kPerItemLimitBytes));
  CompactedThread out;
  // The default handler throws on invalid UTF-8; this one writes a replacement character instead.
  out.thread_text = thread.dump(2, ' ', false, json::error_handler_t::replace);
  if (store) out.store_text = store->dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

}  // namespace tessel::rivet
