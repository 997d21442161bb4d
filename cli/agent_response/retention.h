// Bounding an agent answer and keeping its evidence: `store_and_bound` turns
// an envelope into the answer that is printed (unchanged when it fits; else a
// preview whose retrieval commands name a copy of the whole envelope kept in
// the retained-result cache), and `expand_retained_result` reads one bounded
// page, or one value in full, of such a copy back by handle. Nothing here
// reruns an operation or opens a graph; a failure to retain never fails the
// answer: the complete result comes back with a note saying why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent_response/retained_record.h"
#include "cli/main/cli_error.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::cli {

inline constexpr std::uint64_t kRetentionMinCommands = 7;

// The clock and random source of a retention, replaceable in tests.
struct RetentionSources {
  std::function<CliStatus(std::uint64_t&)> unix_seconds;
  std::function<CliStatus(unsigned char (&)[16])> random_bytes;
};
RetentionSources system_retention_sources();

// Bounds a tool result with the response budget into a fresh store (filed
// under the session "cli"); the answer is the result, the result marked over
// budget, or a preview carrying a result id.
nlohmann::json retain_and_preview(rivet::RetainedOutputs& store, const nlohmann::json& arguments,
                                  nlohmann::json tool_result, const rivet::ResponseOptions& options);

// Keeps the envelope in the cache under a new handle (under the cache lock:
// sweep, creation sequence, handle, eviction, atomic publication).
CliStatus retain_in_cache(const std::filesystem::path& dir, std::string_view name_space, const nlohmann::json& envelope,
                          const RetentionSources& sources, std::string& handle);

// Never fails: see the file comment.
nlohmann::json store_and_bound(const std::filesystem::path& dir, std::string_view name_space,
                               const nlohmann::json& envelope, bool failed, const rivet::ResponseOptions& options,
                               const RetentionSources& sources = system_retention_sources());

struct ExpandRequest {
  std::string handle;
  std::string path;  // JSON Pointer into the envelope; "" is all of it
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> max_bytes;
  bool full = false;
};

// One page or one value of a retained envelope, or the reason there is none.
CliStatus expand_retained_result(const std::filesystem::path& dir, const ExpandRequest& request, nlohmann::json& answer,
                                 const RetentionSources& sources = system_retention_sources());

// The in-memory half of an expansion: pages or selects from the envelope of a
// record already read from the cache.
CliStatus expand_retained_envelope(const RetainedRecord& record, const ExpandRequest& request, nlohmann::json& answer);

// The object printed or answered when an expansion failed.
nlohmann::json expansion_failure_response(const CliError& error);

}  // namespace tessel::cli
