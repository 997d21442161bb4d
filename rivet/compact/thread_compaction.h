// Compaction of a fetched thread for an agent: bot comments dropped, long
// code collapsed, long comment lists digested, oversized items cut, then a
// ladder of nine ever harsher tiers while the thread is over 90 % of its
// budget. Everything cut is kept in the element store under an id the
// thread shows; "_compaction" says what was done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessel::rivet {

inline constexpr std::uint64_t kThreadBudgetBytes = 60000;
inline constexpr std::uint64_t kPerItemLimitBytes = 15000;

std::vector<std::string> compact_thread(nlohmann::json& thread, nlohmann::json* store, std::uint64_t max_bytes,
                                        std::uint64_t per_item_limit);

struct CompactedThread {
  std::string thread_text;                // indented JSON
  std::optional<std::string> store_text;  // compact JSON, when a readable store was given
};
// The thread as JSON text in; the compacted text and store out, or the
// error text "Invalid JSON: …".
std::variant<CompactedThread, std::string> compact_thread_json(
    std::string_view thread_text, const std::optional<std::string>& store_text,
    std::optional<std::uint64_t> max_bytes = std::nullopt, std::optional<std::uint64_t> per_item_limit = std::nullopt);

}  // namespace tessel::rivet
