// How an agent answer is presented on the command line: the tool-result
// wrapper around an envelope, the namespace of a graph path, and the rewrite
// of a bounded preview for an agent that runs commands instead of calling
// routes: the preview's result id becomes the persistent handle, its offered
// expansion calls become `tessel response expand` command lines, retrieval
// commands for the envelope's navigation targets are added, and descriptive
// metadata is dropped in a fixed order until the answer fits its budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rivet/response_budget/response_budget.h"

namespace tessel::cli {

inline constexpr std::uint64_t kCommandResponseBytes = 4096;
inline constexpr std::size_t kLatePositionalRow = 37;

// {"content":[{"text":"Cypher result"|"Cypher operation failed","type":"text"}],
//  "isError":failed,"structuredContent":envelope}
nlohmann::json wrap_tool_result(nlohmann::json envelope, bool failed);
// The canonical path when it resolves, else the path as given; invalid UTF-8
// becomes U+FFFD.
std::string graph_namespace(std::string_view graph_path);
// The preview's "/response_budget/result_id" read from "/content/0/text".
std::optional<std::string> preview_result_id(const nlohmann::json& tool_result);
std::uint64_t serialized_len(const nlohmann::json& value);

// Bare when made only of ASCII letters, digits and "-._/:", else single-quoted
// with each inner quote written '\''.
std::string shell_quote(std::string_view word);
std::string render_expand_command(std::string_view handle, std::string_view call_name, const nlohmann::json& call);
nlohmann::json domain_command(std::string_view purpose, std::string_view pointer, std::uint64_t offset,
                              std::string_view handle);
std::optional<nlohmann::json> target_command(const nlohmann::json& target, std::string_view handle);

nlohmann::json add_retrieval_commands(nlohmann::json tool_result, std::string_view handle,
                                      const nlohmann::json& envelope);
void trim_preview_metadata(nlohmann::json& tool_result, std::uint64_t budget, std::size_t min_commands);
// Sets "op" (and "id" when given), then bounds the answer like a preview; an
// answer that still does not fit carries a note stating its exact size.
nlohmann::json finish_jsonl_response(nlohmann::json answer, std::string_view op,
                                     const std::optional<nlohmann::json>& id, const rivet::ResponseOptions& options);

// Sets `actual_bytes` of the note under `member` to the written size of the
// whole value, note included.
void settle_actual_bytes(nlohmann::json& value, const char* member);

}  // namespace tessel::cli
