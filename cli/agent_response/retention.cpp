/*
 * Answers that fit their byte budget pass through unchanged, while larger ones are saved whole in
 * a directory cache and replaced by a preview with commands to fetch the rest. Storing and reading
 * back meet only in that cache: on expansion the stored envelope is wrapped and budgeted again in
 * a new in-memory store, because a store does not outlive the call that made it. Both directions
 * take the cache lock and sweep before they touch an entry. Errors travel as CliStatus, where an
 * empty optional means success.
 */
#include "cli/agent_response/retention.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "cli/agent_response/presentation.h"
#include "cli/agent_response/retained_cache.h"
#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/preview.h"

namespace tessel::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCliSession = "cli";
constexpr std::string_view kCliTool = "cypher";
constexpr int kHandleAttempts = 8;
constexpr std::string_view kPreviewOverflowWarning =
    "Executable retrieval commands cannot fit the requested budget; this preview is returned intact.";
constexpr std::string_view kResultUnavailable =
    "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun";

CliStatus system_unix_seconds(std::uint64_t& out) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to an unsigned number would become a huge time and make stored entries
  // look long expired.
  if (since.count() < 0) return CliError::message("system clock is before the Unix epoch");
  out = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return std::nullopt;
}

CliStatus system_random_bytes(unsigned char (&out)[16]) {
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `done` until all 16 are filled.
  while (done < sizeof out) {
    const ssize_t n = ::getrandom(out + done, sizeof out - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CliError::message(fmt::format("OS randomness unavailable: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

json namespace_arguments(std::string_view name_space) { return json{{"namespace", name_space}}; }

}  // namespace

RetentionSources system_retention_sources() { return RetentionSources{system_unix_seconds, system_random_bytes}; }

json retain_and_preview(rivet::RetainedOutputs& store, const json& arguments, json tool_result,
                        const rivet::ResponseOptions& options) {
  return rivet::apply_response_budget(
      store, options,
      {.session = kCliSession, .tool = kCliTool, .scope = &arguments, .expansion_tool = rivet::kCliExpansionToolName},
      std::move(tool_result));
}

// Runs under the cache lock from the sweep to the publication, so the listing, the sequence number
// and the free handle still hold when the entry appears. `handle` is assigned only on success.
CliStatus retain_in_cache(const fs::path& dir, std::string_view name_space, const json& envelope,
                          const RetentionSources& sources, std::string& handle) {
  if (name_space.empty()) return CliError::message("retained-result namespace must not be empty");
  CacheLock lock;
  if (auto failed = lock_cache(dir, lock)) return failed;
  const RetainedResultCache cache{dir};
  std::uint64_t now = 0;
  if (auto failed = sources.unix_seconds(now)) return failed;
  std::vector<EntryListing> listed;
  if (auto failed = sweep_cache(cache, now, &listed)) return failed;
  // An empty cache starts at 0, otherwise the new entry gets one more than the largest number in
  // use: entries 3 and 7 give 8. The maximum is refused because adding 1 would wrap to 0 and make
  // the newest entry look like the oldest.
  std::uint64_t sequence = 0;
  if (!listed.empty()) {
    std::uint64_t largest = 0;
    for (const auto& item : listed) largest = std::max(largest, item.creation_sequence);
    if (largest == std::numeric_limits<std::uint64_t>::max()) {
      return CliError::message(
          "retained-result creation sequence exhausted; purge the cache before storing more results");
    }
    sequence = largest + 1;
  }

  std::string chosen;
  for (int attempt = 0; attempt < kHandleAttempts && chosen.empty(); ++attempt) {
    unsigned char bytes[16];
    if (auto failed = sources.random_bytes(bytes)) return failed;
    std::string candidate = handle_from_bytes(bytes);
    struct stat st {};
    if (::lstat(entry_path(dir, candidate).c_str(), &st) != 0) chosen = std::move(candidate);
  }
  if (chosen.empty()) return CliError::message("could not allocate a collision-free retained-result handle");

  const std::string record =
      encode_retained_record(RetainedRecord{1, chosen, std::string(name_space), now, sequence, envelope});
  // Measured on the encoded record, not the envelope alone, and checked before eviction so that a
  // record that can never fit does not push out others.
  if (record.size() > cache.max_bytes) {
    return CliError::message("retained result exceeds the global cache byte limit");
  }
  if (auto failed = evict_to_admit(cache, listed, record.size(), 1)) return failed;
  const fs::path temp = temp_entry_path(dir, chosen);
  if (auto failed = publish_atomically(temp, entry_path(dir, chosen), record)) {
    // Clears away a temporary file left by the failed publication. The outcome of the removal is
    // dropped so that the caller sees the original error.
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) (void)remove_cache_object(temp);
    return failed;
  }
  handle = std::move(chosen);
  return std::nullopt;
}

json store_and_bound(const fs::path& dir, std::string_view name_space, const json& envelope, bool failed,
                     const rivet::ResponseOptions& options, const RetentionSources& sources) {
  json result = wrap_tool_result(envelope, failed);
  const json arguments = namespace_arguments(name_space);
  {
    // A first pass with the caller's own options decides whether the cache is needed at all:
    // without a result id there is no preview to back up, and nothing is written to disk.
    rivet::RetainedOutputs store;
    json first = retain_and_preview(store, arguments, result, options);
    if (!preview_result_id(first)) return first;
  }
  const std::uint64_t budget = options.budget();
  std::string handle;
  if (auto refused = retain_in_cache(dir, name_space, envelope, sources, handle)) {
    // The whole result goes out here although it exceeds the budget, since a preview would point
    // at evidence that was not kept.
    result["retention"] =
        json{{"complete", true},
             {"max_bytes", budget},
             {"retained", false},
             {"warning", fmt::format("Result could not be retained: {}. The operation succeeded and was not rerun.",
                                     refused->chain.empty() ? std::string() : refused->chain.front())}};
    return result;
  }
  // The added commands take up space too, so the inner budget shrinks by the overshoot until the
  // whole fits. With a budget of 10000 and a finished size of 10600, the next pass asks for 9400,
  // if that is above the minimum. Each pass returns, lowers `inner` or sets it to the minimum,
  // where the following pass is the last.
  std::uint64_t inner = budget;
  while (true) {
    rivet::RetainedOutputs store;
    json preview = retain_and_preview(store, arguments, result, {rivet::ResponseMode::Bounded, inner});
    preview = add_retrieval_commands(std::move(preview), handle, envelope);
    trim_preview_metadata(preview, budget, kRetentionMinCommands);
    const std::uint64_t size = serialized_len(preview);
    if (size <= budget) return preview;
    if (inner == rivet::kMinResponseBytes) {
      preview["retention"] = json{{"actual_bytes", 0},
                                  {"budget_exceeded", true},
                                  {"complete", false},
                                  {"max_bytes", budget},
                                  {"warning", kPreviewOverflowWarning}};
      settle_actual_bytes(preview, "retention");
      return preview;
    }
    const std::uint64_t excess = size - budget;
    // Testing `excess >= inner` first keeps the unsigned subtraction from wrapping.
    inner = excess >= inner || inner - excess <= rivet::kMinResponseBytes ? rivet::kMinResponseBytes : inner - excess;
  }
}

CliStatus expand_retained_result(const fs::path& dir, const ExpandRequest& request, json& answer,
                                 const RetentionSources& sources) {
  if (request.max_bytes) {
    if (*request.max_bytes < rivet::kMinResponseBytes) {
      return CliError::message(fmt::format("max_bytes must be at least {}", rivet::kMinResponseBytes));
    }
    if (request.full) return CliError::message("full mode cannot also specify max_bytes");
  }
  if (auto failed = validate_handle(request.handle)) return failed;

  // Filled under the lock but used after it, so paging through a large envelope does not hold up
  // other users of the cache.
  std::optional<RetainedRecord> record;
  {
    CacheLock lock;
    if (auto failed = lock_cache(dir, lock)) return failed;
    std::uint64_t now = 0;
    if (auto failed = sources.unix_seconds(now)) return failed;
    const RetainedResultCache cache{dir};
    if (auto failed = sweep_cache(cache, now)) return failed;
    const fs::path path = entry_path(dir, request.handle);
    if (auto failed = read_entry(path, record)) return failed;
    if (record) {
      const std::uint64_t created = record->created_at_unix_seconds;
      // An entry stamped in the future, as after the clock was set back, has age 0 instead of a
      // wrapped huge one: created at 130 and read at 100, it is kept. An age equal to the lifetime
      // already counts as expired.
      const std::uint64_t age = created > now ? 0 : now - created;
      if (age >= cache.ttl_seconds) {
        if (auto failed = remove_entry_file(path)) return failed;
        record.reset();
      }
    }
  }
  if (!record) return CliError::message(std::string(kResultUnavailable));
  return expand_retained_envelope(*record, request, answer);
}

// Rebuilds the in-memory state that an expansion needs: budgeting the wrapped envelope at the
// minimum size files it in a new store and yields the result id that expand_retained_output asks
// for. The rest of the preview is thrown away.
CliStatus expand_retained_envelope(const RetainedRecord& record, const ExpandRequest& request, json& answer) {
  const json& envelope = record.envelope;
  const json* kind = rivet::resolve_json_pointer(envelope, "/representation/text_kind");
  // The record has no failure flag of its own, so it is derived from the envelope. A missing or
  // non-string kind counts as success.
  const bool failed_envelope = kind != nullptr && kind->is_string() && *kind == "error";
  rivet::RetainedOutputs store;
  const json preview =
      retain_and_preview(store, namespace_arguments(record.name_space), wrap_tool_result(envelope, failed_envelope),
                         {rivet::ResponseMode::Bounded, rivet::kMinResponseBytes});
  const auto result_id = preview_result_id(preview);
  // No id means that even the minimum budget produced no preview, so there is nothing to page
  // through.
  if (!result_id) return CliError::message("retained result no longer requires expansion");

  rivet::Expansion expansion;
  expansion.result_id = *result_id;
  expansion.path = request.path;
  expansion.offset = request.offset;
  expansion.response.mode = request.full ? rivet::ResponseMode::Full : rivet::ResponseMode::Bounded;
  expansion.response.max_bytes = request.max_bytes;
  auto expanded = rivet::expand_retained_output(store, kCliSession, expansion, rivet::kCliExpansionToolName);
  if (!expanded.ok()) return CliError::message(expanded.message());
  // Pages gain commands that name the cache handle, because the result id means nothing once this
  // call's store is gone.
  answer = request.full ? std::move(*expanded) : add_retrieval_commands(std::move(*expanded), request.handle, envelope);
  return std::nullopt;
}

json expansion_failure_response(const CliError& error) {
  return json{
      {"content", json::array({json{{"text", "Retained response expansion failed"}, {"type", "text"}}})},
      {"isError", true},
      {"structuredContent", json{{"diagnostics", json{{"errors", json::array({json{{"message", error.text()}}})}}},
                                 {"kind", "response_error"},
                                 {"schema_version", 1}}}};
}

}  // namespace tessel::cli
