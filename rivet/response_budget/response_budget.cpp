/*
 * Keeps tool results within a byte budget without losing what does not fit. Controls are parsed
 * into options, and a fresh result is then either passed through, marked as over budget, or moved
 * into the store and answered with a first preview page. Later requests look the entry up by
 * session and id, resolve a pointer into its payload and get another page or the complete value.
 * The schema and description helpers advertise the same controls that the parsers accept, so the
 * two sides have to change together.
 */
#include "rivet/response_budget/response_budget.h"

#include <fmt/format.h>

#include "rivet/common/text.h"
#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/preview.h"
#include "rivet/response_budget/retained_output.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// A non-negative integer may be held as signed or unsigned, depending on how the JSON was made.
// Testing unsigned first keeps values above the signed 64-bit maximum from being read as negative.
// Floating-point numbers are refused, even 5.0.
MessageOr<std::uint64_t> read_unsigned(const json& value, std::string_view name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return fail_text(fmt::format("{} must be a non-negative integer", name));
}

}  // namespace

MessageOr<ResponseOptions> parse_response_options(const json& controls, ResponseControlsReader reader) {
  ResponseOptions options;
  if (controls.is_null()) return options;
  if (!controls.is_object()) return fail_text("response controls must be an object with mode and max_bytes");
  for (auto it = controls.begin(); it != controls.end(); ++it) {
    if (it.key() == "mode") {
      // A value that is not a string is serialized only so the refusal can quote it: 3 is reported
      // as mode 3.
      const std::string mode = it->is_string() ? it->get<std::string>() : compact_json(*it);
      if (mode == "bounded") {
        options.mode = ResponseMode::Bounded;
      } else if (mode == "full") {
        options.mode = ResponseMode::Full;
      } else {
        return fail_text(fmt::format("unknown response mode {}; use bounded or full", mode));
      }
    } else if (it.key() == "max_bytes") {
      auto bytes = read_unsigned(*it, "max_bytes");
      if (!bytes.ok()) return fail_text(bytes.message());
      options.max_bytes = *bytes;
    } else {
      return fail_text(fmt::format("unknown response control `{}`; use mode or max_bytes", it.key()));
    }
  }
  // Checks on the finished options wait until the loop ends, because keys arrive in the object's
  // order and max_bytes can be read before mode. 4096 passes and 4095 is refused; a too-small
  // max_bytes is reported before its conflict with full mode.
  if (options.max_bytes && *options.max_bytes < kMinResponseBytes) {
    return fail_text(fmt::format("max_bytes must be at least {}", kMinResponseBytes));
  }
  if (options.mode == ResponseMode::Full && options.max_bytes) {
    return fail_text(reader == ResponseControlsReader::Framework
                         ? "full mode cannot also specify max_bytes"
                         : "response.max_bytes cannot be combined with response mode full");
  }
  return options;
}

// Checks form only. Whether the id exists, the path resolves or the offset lies in range is
// decided in expand_retained_output, which has the entry at hand.
MessageOr<Expansion> parse_expansion(const json& arguments, ResponseControlsReader reader) {
  if (!arguments.is_object()) return fail_text("expansion arguments must be an object with result_id");
  Expansion request;
  // Tracks presence apart from content, so an empty result_id counts as given and fails later at
  // the lookup.
  bool has_id = false;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& key = it.key();
    if (key == "result_id") {
      if (!it->is_string()) return fail_text("result_id must be a string");
      request.result_id = it->get<std::string>();
      has_id = true;
    } else if (key == "path") {
      if (!it->is_string()) return fail_text("path must be a string");
      request.path = it->get<std::string>();
    } else if (key == "offset") {
      auto offset = read_unsigned(*it, "offset");
      if (!offset.ok()) return fail_text(offset.message());
      request.offset = *offset;
    } else if (key == "response") {
      auto options = parse_response_options(*it, reader);
      if (!options.ok()) return fail_text(options.message());
      request.response = *options;
    } else {
      return fail_text(fmt::format("unknown argument `{}`; use result_id, path, offset or response", key));
    }
  }
  if (!has_id) return fail_text("result_id is required");
  return request;
}

// The minimum follows kMinResponseBytes, but the 16384 in the text is written out and must be kept
// equal to kDefaultResponseBytes by hand.
json response_options_schema() {
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"properties",
               {{"mode", {{"type", "string"}, {"enum", {"bounded", "full"}}, {"default", "bounded"}}},
                {"max_bytes", {{"type", "integer"}, {"minimum", kMinResponseBytes}}}}},
              {"description",
               "Default 16384 serialized result bytes. Use mode=full for complete inline output, or max_bytes for a "
               "larger one-call budget. Tool/query limits still apply."}};
}

// The defaults stated here repeat the initial values of Expansion, which apply when
// parse_expansion finds no such key.
json expansion_input_schema() {
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"result_id"}},
              {"properties",
               {{"result_id", {{"type", "string"}}},
                {"path", {{"type", "string"}, {"default", ""}}},
                {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                {"response", response_options_schema()}}}};
}

// If "_response" is taken the result is "_response_", then "_response__" and so on. Call it on the
// schema before the controls are added; afterwards it would find its own argument and return a
// longer name.
std::string response_argument_name(const json& input_schema) {
  std::string name = "_response";
  const json* properties =
      input_schema.is_object() && input_schema.contains("properties") ? &input_schema.at("properties") : nullptr;
  while (properties != nullptr && properties->is_object() && properties->contains(name)) name += '_';
  return name;
}

std::string add_response_argument(json& input_schema) {
  const std::string name = response_argument_name(input_schema);
  if (!input_schema.is_object()) input_schema = json{{"type", "object"}};
  // Indexing creates a null member when "properties" is absent, which the next check turns into an
  // object.
  json& properties = input_schema["properties"];
  if (!properties.is_object()) properties = json::object();
  properties[name] = response_options_schema();
  return name;
}

std::string response_budget_description(std::string_view argument_name) {
  return fmt::format(
      "\nResponses default to 16384 serialized bytes, except results carrying image, audio or resource content, which "
      "are returned whole. Set {0}.mode=full for complete inline output or {0}.max_bytes for a larger per-call "
      "budget. Previews include calls to expand retained evidence without rerunning this tool.",
      argument_name);
}

// Malformed items count as non-text, so a result whose shape is not understood is returned whole
// rather than cut into a preview. Missing, non-array or empty content gives false.
bool has_non_text_content(const json& result) {
  if (!result.is_object()) return false;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return false;
  for (const json& item : *content) {
    if (!item.is_object()) return true;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return true;
  }
  return false;
}

// Nesting deeper than this is not read as JSON: a single text that deep stays
// a string payload, so nothing downstream recurses without bound.
constexpr std::size_t kPayloadNestingLimit = 512;

// Picks the value that expansion paths point into: structured content first, then the body of a
// single text item, otherwise the content array itself. A lone text of {"a":1} becomes an object,
// so "/a" resolves; a lone text of hello fails to parse and stays a string.
json result_payload(const json& result) {
  if (!result.is_object()) return json();
  if (const auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null()) {
    return *structured;
  }
  const auto content = result.find("content");
  if (content == result.end()) return json();
  if (content->is_array() && content->size() == 1 && (*content)[0].is_object()) {
    const json& item = (*content)[0];
    const auto text = item.find("text");
    if (text != item.end() && text->is_string()) {
      const std::string& body = text->get_ref<const std::string&>();
      // The depth test must come before the parse, since it is what keeps a deeply nested tree
      // from being built at all.
      if (!json_nests_deeper_than(body, kPayloadNestingLimit)) {
        json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) return parsed;
      }
      return body;
    }
  }
  return *content;
}

void mark_budget_exceeded(json& result, std::uint64_t max_bytes, std::string_view reason) {
  // Measured before anything is added, so the figure excludes the marker and the notice.
  const std::uint64_t original_bytes = json_serialized_len(result);
  if (!result.is_object()) result = json::object();  // REQUIRES an object; keep the marker somewhere sound
  // Other members of an existing "_meta" object are kept; only a missing or non-object one is
  // replaced.
  json& meta = result["_meta"];
  if (!meta.is_object()) meta = json::object();
  meta["rivet/response_budget"] = json{{"complete", true},
                                       {"budget_exceeded", true},
                                       {"max_bytes", max_bytes},
                                       {"original_bytes", original_bytes},
                                       {"reason", reason}};
  const auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    content->insert(content->begin(),
                    json{{"type", "text"}, {"text", fmt::format("Response budget exceeded: {}", reason)}});
  }
}

json text_tool_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

json apply_response_budget(RetainedOutputs& store, const ResponseOptions& options, const BudgetCall& call,
                           json result) {
  if (options.mode == ResponseMode::Full) return result;
  const std::uint64_t budget = options.budget();
  // The budget is inclusive: a result of exactly that many bytes is returned unchanged.
  if (json_len_within(result, budget) || has_non_text_content(result)) return result;

  // Structured content is the payload as it stands: read in place, never
  // copied (it can be most of a large result).
  const auto structured = result.find("structuredContent");
  const bool payload_is_structured = structured != result.end() && !structured->is_null();
  json payload = payload_is_structured ? json() : result_payload(result);
  // Copied because the entry outlives this call, while call.scope only borrows the arguments.
  json scope = call.scope != nullptr ? *call.scope : json();
  const std::uint64_t result_bytes = json_serialized_len(result);
  const std::uint64_t payload_bytes = json_serialized_len(payload_is_structured ? *structured : payload);
  // Saturation keeps a huge sum above the capacity instead of wrapping to a small one. Structured
  // content counts twice, within the result and as payload: 20 MiB of it gives over 40 MiB and is
  // not retained.
  const std::uint64_t retained_size =
      saturating_add(saturating_add(result_bytes, payload_bytes), json_serialized_len(scope));
  if (retained_size > kRetentionCapacityBytes) {
    mark_budget_exceeded(result, budget, kRetentionCapacityReason);
    return result;
  }

  auto entry = std::make_shared<RetainedOutput>();
  entry->result_id = store.next_id();
  entry->tool = std::string(call.tool);
  entry->scope = std::move(scope);
  // From here on result and the structured iterator must not be used. The entry keeps a flag
  // instead of a pointer to say that its payload lies inside its result.
  entry->result = std::move(result);
  entry->payload = std::move(payload);
  entry->payload_is_structured = payload_is_structured;
  entry->result_bytes = result_bytes;
  entry->payload_bytes = payload_bytes;
  entry->size = retained_size;
  entry->session = std::string(call.session);
  // The page has to be built before the entry is handed over, as the move leaves the local pointer
  // null.
  json page = fit_retained_page(*entry, "", 0, budget, call.expansion_tool);
  store.add(std::move(entry));
  return page;
}

MessageOr<json> expand_retained_output(const RetainedOutputs& store, std::string_view session, const Expansion& request,
                                       std::string_view expansion_tool) {
  // Shared ownership keeps the entry alive for this call even if the store drops it meanwhile.
  const std::shared_ptr<const RetainedOutput> entry = store.find(session, request.result_id);
  if (entry == nullptr) {
    return fail_text("Result unavailable in this session (expired or evicted). The original operation was not rerun.");
  }
  const json* selected = resolve_json_pointer(retained_payload(*entry), request.path);
  if (selected == nullptr) return fail_text("No value at that JSON Pointer");
  // An offset equal to the count is allowed: a three-member object accepts 0 to 3 and refuses 4.
  if (request.offset > value_unit_count(*selected)) return fail_text("offset is beyond the selected value");
  if (request.response.mode == ResponseMode::Full) {
    if (request.offset != 0) return fail_text("full mode requires offset 0");
    // An empty path in full mode gives back the original result with its wrapper, not just the
    // payload.
    if (request.path.empty()) return entry->result;
    const auto is_error = entry->result.is_object() ? entry->result.find("isError") : entry->result.end();
    // The selected value gets a new wrapper, so the error state is carried over; a missing or
    // non-boolean flag counts as no error.
    const bool error = is_error != entry->result.end() && is_error->is_boolean() && is_error->get<bool>();
    return text_tool_result(compact_json(*selected), error);
  }
  // The budget is the one given with this request, so it can differ from that of the call that
  // produced the result.
  return fit_retained_page(*entry, request.path, request.offset, request.response.budget(), expansion_tool);
}

}  // namespace tessel::rivet
