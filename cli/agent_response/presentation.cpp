/*
 * Turns result envelopes and bounded previews into answers for an agent that works through shell
 * commands. A preview is a tool result whose first content item holds a second JSON document as
 * text, so the rewriting functions parse that text, change its "response_budget" object and write
 * it back in compact form. Retrieval commands are put in order of importance, and trimming later
 * removes them from the end, so the two steps depend on each other. For JSONL answers the op and
 * id are set before trimming, which makes them count towards the budget.
 */
#include "cli/agent_response/presentation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "rivet/common/text.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {

using nlohmann::json;

namespace {

// Used when a target has no purpose or one that is not a string.
constexpr std::string_view kDefaultPurpose = "inspect observed value";
constexpr std::string_view kLateRowPurpose = "inspect a late positional row";
constexpr std::string_view kJsonlOverflowWarning =
    "Mandatory JSONL op/id fields and retrieval guidance cannot fit the requested budget; this response preserves "
    "them intact.";
// Dropped in this order when a preview does not fit.
constexpr std::string_view kTrimOrder[] = {
    "content_overview", "metadata_overview", "tail_excerpt", "scope", "selection", "tool", "coverage"};

// Accepts null so that it can be applied directly to a find_member result. A missing member and a
// value that is no unsigned number both give nullopt.
std::optional<std::uint64_t> non_negative(const json* value) {
  if (value == nullptr) return std::nullopt;
  return rivet::json_unsigned(*value);
}

// Returns null for a missing member and for a value that is not an object, which lets callers test
// one pointer. The result points into the object and lasts only as long as that member does.
const json* find_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The text of the first content item, when there is one.
json* first_text(json& tool_result) {
  if (!tool_result.is_object()) return nullptr;
  auto content = tool_result.find("content");
  if (content == tool_result.end() || !content->is_array() || content->empty()) return nullptr;
  json& item = (*content)[0];
  if (!item.is_object()) return nullptr;
  auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return nullptr;
  return &*text;
}

std::optional<json> parse_text(const json& text) {
  // With exceptions off, bad input yields a discarded value, mapped here to nullopt. Plain text
  // such as "Cypher result" is thus recognised as not being a preview.
  json parsed = json::parse(text.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Targets without a string pointer are skipped, and the rest keep their order. A null or non-array
// list adds nothing.
void append_targets(json& list, const json* targets, std::string_view handle) {
  if (targets == nullptr || !targets->is_array()) return;
  for (const json& target : *targets) {
    if (auto command = target_command(target, handle)) list.push_back(std::move(*command));
  }
}

}  // namespace

json wrap_tool_result(json envelope, bool failed) {
  return json{{"content",
               json::array({json{{"text", failed ? "Cypher operation failed" : "Cypher result"}, {"type", "text"}}})},
              {"isError", failed},
              {"structuredContent", std::move(envelope)}};
}

// realpath allocates its result when given a null buffer, so the pointer is released with free. It
// fails for a path that does not exist, and then the given text is used unchanged.
std::string graph_namespace(std::string_view graph_path) {
  const std::string given(graph_path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
  return rivet::lossy_utf8(resolved ? std::string_view(resolved.get()) : std::string_view(given));
}

// Any missing or wrongly typed step on the way to the id gives nullopt. The id is copied out
// because the parsed document is local to this call.
std::optional<std::string> preview_result_id(const json& tool_result) {
  const json* content = find_member(tool_result, "content");
  if (content == nullptr || !content->is_array() || content->empty()) return std::nullopt;
  const json* text = find_member((*content)[0], "text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  auto document = parse_text(*text);
  if (!document) return std::nullopt;
  const json* budget = find_member(*document, "response_budget");
  const json* id = budget == nullptr ? nullptr : find_member(*budget, "result_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::uint64_t serialized_len(const json& value) { return rivet::json_serialized_len(value); }

// Inside single quotes the shell expands nothing, so "$(x)" stays text. A single quote cannot be
// escaped there: it closes the quoting, adds \' and opens it again, turning it's into 'it'\''s'.
// An empty word counts as bare and comes back empty, so callers leave out an option whose value is
// empty.
std::string shell_quote(std::string_view word) {
  const bool bare = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Builds the line from the call's arguments and leaves out whatever equals a default: an empty
// path, an offset of 0 or an unusable value. The handle comes from the parameter, and a
// "result_id" among the arguments is not read. Path and handle are quoted, while the numbers need
// no quoting.
std::string render_expand_command(std::string_view handle, std::string_view call_name, const json& call) {
  std::string line = "tessel response expand " + shell_quote(handle);
  const json* arguments = find_member(call, "arguments");
  if (arguments == nullptr) return line;
  if (const json* path = find_member(*arguments, "path"); path != nullptr && path->is_string()) {
    const std::string& text = path->get_ref<const std::string&>();
    if (!text.empty()) line += " --path " + shell_quote(text);
  }
  if (auto offset = non_negative(find_member(*arguments, "offset")); offset && *offset > 0) {
    line += " --offset " + std::to_string(*offset);
  }
  // A "selected_value" call gets no response option at all. For other calls "full" mode wins over
  // a byte limit, and a call with neither ends after the offset.
  if (call_name != "selected_value") {
    const json* response = find_member(*arguments, "response");
    const json* mode = response == nullptr ? nullptr : find_member(*response, "mode");
    if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "full") {
      line += " --response-full";
    } else if (auto max = non_negative(response == nullptr ? nullptr : find_member(*response, "max_bytes"))) {
      line += " --response-max-bytes " + std::to_string(*max);
    }
  }
  return line;
}

// Describes the retrieval as an expansion call first and renders that, so its command line has the
// same form as the ones made from a preview's own calls. The offset also stays in the returned
// object when it is 0, although the command omits it.
json domain_command(std::string_view purpose, std::string_view pointer, std::uint64_t offset, std::string_view handle) {
  const json call{{"arguments",
                   {{"offset", offset},
                    {"path", pointer},
                    {"response", {{"max_bytes", kCommandResponseBytes}, {"mode", "bounded"}}},
                    {"result_id", handle}}}};
  return json{{"command", render_expand_command(handle, "domain_target", call)},
              {"json_pointer", pointer},
              {"offset", offset},
              {"purpose", purpose}};
}

// A target needs a string pointer, or there is nothing to retrieve. Purpose and offset are
// optional: an offset of -1 falls back to 0, and a missing purpose to the default one.
std::optional<json> target_command(const json& target, std::string_view handle) {
  const json* pointer = find_member(target, "json_pointer");
  if (pointer == nullptr || !pointer->is_string()) return std::nullopt;
  const json* purpose = find_member(target, "purpose");
  const std::string_view purpose_text = purpose != nullptr && purpose->is_string()
                                            ? std::string_view(purpose->get_ref<const std::string&>())
                                            : kDefaultPurpose;
  const std::uint64_t offset = non_negative(find_member(target, "offset")).value_or(0);
  return domain_command(purpose_text, pointer->get_ref<const std::string&>(), offset, handle);
}

// Returns the tool result unchanged when its first text is absent or is not JSON. Otherwise it
// swaps in the persistent handle, renders the offered expansion calls as command lines and
// replaces "domain_commands". The envelope is needed separately because the navigation targets and
// the row count come from there, not from the preview.
json add_retrieval_commands(json tool_result, std::string_view handle, const json& envelope) {
  json* text = first_text(tool_result);
  if (text == nullptr) return tool_result;
  auto parsed = parse_text(*text);
  if (!parsed) return tool_result;
  json& document = *parsed;
  if (document.is_object() && document.contains("response_budget") && document["response_budget"].is_object()) {
    json& budget = document["response_budget"];
    budget["result_id"] = handle;
    if (auto next = budget.find("next"); next != budget.end() && next->is_object()) {
      for (auto call = next->begin(); call != next->end(); ++call) {
        // Only calls to the expansion tool become command lines. Entries that are plain text or
        // name another tool stay as they are. The key of the entry is passed on as the call name,
        // which decides about the response option.
        const json* name = find_member(*call, "name");
        if (name != nullptr && name->is_string() && *name == rivet::kCliExpansionToolName) {
          *call = render_expand_command(handle, call.key(), *call);
        }
      }
    }
    // Trimming removes commands from the back, so the order is a ranking: general targets first,
    // then the late row, then observed values.
    json commands = json::array();
    const json* navigation = find_member(envelope, "navigation");
    append_targets(commands, navigation == nullptr ? nullptr : find_member(*navigation, "targets"), handle);
    // A late row is offered from 17 rows on. The index is capped by the last row: 17 rows give
    // /rows/16, 100 rows give /rows/37, and 16 rows give none.
    if (const json* rows = find_member(envelope, "rows"); rows != nullptr && rows->is_array() && rows->size() > 16) {
      const std::size_t late = std::min(rows->size() - 1, kLatePositionalRow);
      commands.push_back(domain_command(kLateRowPurpose, "/rows/" + std::to_string(late), 0, handle));
    }
    append_targets(commands, navigation == nullptr ? nullptr : find_member(*navigation, "observed_value_targets"),
                   handle);
    budget["domain_commands"] = std::move(commands);
  }
  *text = rivet::compact_json(document);
  return tool_result;
}

// Shrinks the preview until the whole tool result fits, measured with its outer members and with
// the inner document escaped as a string. Descriptive members go first, one at a time, then
// commands from the end down to min_commands. The result may still exceed the budget, so a caller
// with a hard limit has to measure again.
void trim_preview_metadata(json& tool_result, std::uint64_t budget, std::size_t min_commands) {
  json* text = first_text(tool_result);
  if (text == nullptr) return;
  auto parsed = parse_text(*text);
  if (!parsed) return;
  json& document = *parsed;
  // Edits happen on the parsed copy, so the text must be written back before each measurement, or
  // the old size would be measured.
  auto write_back = [&] { *first_text(tool_result) = rivet::compact_json(document); };
  auto budget_object = [&]() -> json* {
    if (!document.is_object()) return nullptr;
    auto it = document.find("response_budget");
    return it != document.end() && it->is_object() ? &*it : nullptr;
  };
  // Measuring comes before erasing, so a preview that already fits loses nothing. After the last
  // name is erased the document still has to be written once more, which is done below the loop.
  for (std::string_view name : kTrimOrder) {
    write_back();
    if (rivet::json_len_within(tool_result, budget)) return;
    if (json* record = budget_object()) record->erase(std::string(name));
  }
  write_back();
  while (!rivet::json_len_within(tool_result, budget)) {
    json* record = budget_object();
    if (record == nullptr) return;
    auto commands = record->find("domain_commands");
    if (commands == record->end() || !commands->is_array() || commands->size() <= min_commands) return;
    commands->erase(commands->end() - 1);
    write_back();
  }
}

// The number is part of the text it measures, so writing it can change the size. The loop repeats
// until both agree: if the value takes 99 bytes with 0 in place, writing 99 makes it 100, writing
// 100 makes it 101, and 101 is then stable. Starting from 0, the number can only grow until it
// settles. Members added afterwards would make it wrong.
void settle_actual_bytes(json& value, const char* member) {
  json& note = value[member];
  note["actual_bytes"] = 0;
  while (true) {
    const std::uint64_t measured = rivet::json_serialized_len(value);
    if (note["actual_bytes"] == measured) return;
    note["actual_bytes"] = measured;
  }
}

// An answer that is not an object is replaced by an empty one so that it can carry op and id. Full
// mode returns before any measuring. In bounded mode at least one retrieval command is kept if
// there was one, and an answer still too large is sent with a note instead of being cut.
json finish_jsonl_response(json answer, std::string_view op, const std::optional<json>& id,
                           const rivet::ResponseOptions& options) {
  if (!answer.is_object()) answer = json::object();
  answer["op"] = op;
  if (id) answer["id"] = *id;
  if (options.mode == rivet::ResponseMode::Full) return answer;
  const std::uint64_t budget = options.budget();
  trim_preview_metadata(answer, budget, 1);
  if (rivet::json_len_within(answer, budget)) return answer;
  // The note enlarges the answer further, so its size is settled last, once every other member is
  // in place.
  answer["retention"] = json{{"actual_bytes", 0},
                             {"budget_exceeded", true},
                             {"complete", false},
                             {"max_bytes", budget},
                             {"warning", kJsonlOverflowWarning}};
  settle_actual_bytes(answer, "retention");
  return answer;
}

}  // namespace tessel::cli
