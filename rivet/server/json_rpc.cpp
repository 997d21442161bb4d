/*
 * Converts between text lines and JSON-RPC messages. decode_message measures the nesting before it
 * builds a tree, then parses and hands the value to message_from_json, which picks the kind by the
 * members present; parse failures come back in the DecodeOutcome, not as exceptions. In the other
 * direction the encode functions build an object and pass it to line_of, which adds the version
 * and writes one compact line. The functions share no mutable state.
 */
#include "rivet/server/json_rpc.h"

#include "rivet/common/text.h"

#include <utility>

namespace tessel::rivet {

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

RpcError invalid_params(std::string message) { return {kInvalidParams, std::move(message), std::nullopt}; }
RpcError internal_error(std::string message) { return {kInternalError, std::move(message), std::nullopt}; }

const Json& Message::meta() const {
  // The function returns a reference, so the null it may hand out has to outlive the call.
  static const Json kNull;
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) return *it;
  }
  return kNull;
}

namespace {

bool valid_id(const Json& id) { return id.is_number_integer() || id.is_number_unsigned() || id.is_string(); }

}  // namespace

std::optional<Message> message_from_json(Json value) {
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return std::nullopt;
  Message m;
  auto id = value.find("id");
  // A null id counts as absent: with a method it gives a notification, with a result the value is
  // refused, and with an error the id stays null.
  const bool has_id = id != value.end() && !id->is_null();
  if (has_id && !valid_id(*id)) return std::nullopt;
  if (has_id) m.id = *id;

  auto method = value.find("method");
  // The method is tested first, so a value holding both method and result is read as a request or
  // notification.
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
    auto params = value.find("params");
    if (params != value.end() && !params->is_null()) {
      if (!params->is_object()) return std::nullopt;
      m.params = std::move(*params);
    }
    m.kind = has_id ? MessageKind::Request : MessageKind::Notification;
    return m;
  }
  auto result = value.find("result");
  if (result != value.end()) {
    if (!has_id) return std::nullopt;
    m.kind = MessageKind::Response;
    m.result = std::move(*result);
    return m;
  }
  auto error = value.find("error");
  if (error != value.end() && error->is_object()) {
    auto code = error->find("code");
    auto message = error->find("message");
    if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string()) {
      return std::nullopt;
    }
    m.kind = MessageKind::Error;
    m.error.code = code->get<int>();
    m.error.message = message->get<std::string>();
    // An explicit null is kept as data that is present, so to_json writes it out again.
    if (auto data = error->find("data"); data != error->end()) m.error.data = *data;
    return m;
  }
  return std::nullopt;
}

RpcError too_deep_error() {
  return {kInvalidRequest,
          "Invalid request: the message nests deeper than " + std::to_string(kMaxFrameDepth) + " levels", std::nullopt};
}

bool nests_deeper_than(std::string_view text, int limit) {
  return json_nests_deeper_than(text, static_cast<std::size_t>(limit));
}

namespace {

// A frame too deep to hold as a tree: read once more keeping only its
// shallow levels, for the id the refusal names.
DecodeOutcome refuse_deep_frame(std::string_view line) {
  DecodeOutcome out;
  // Depth 0 is the outermost value and 1 its direct members, so the top-level id survives while
  // whatever lies inside params is dropped.
  const Json::parser_callback_t shallow = [](int depth, Json::parse_event_t, Json&) { return depth < 2; };
  Json value = Json::parse(line, shallow, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    out.failure = DecodeFailure::NotJson;
    out.reason = "the line is not a JSON value";
    return out;
  }
  out.failure = DecodeFailure::TooDeep;
  out.reason = too_deep_error().message;
  if (value.is_object()) {
    if (auto id = value.find("id"); id != value.end() && valid_id(*id)) out.id = *id;
  }
  return out;
}

}  // namespace

DecodeOutcome decode_message(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Must come before the parse: 127 nested levels go on, 128 are refused without building the full
  // tree.
  if (nests_deeper_than(line, kMaxFrameDepth)) return refuse_deep_frame(line);
  DecodeOutcome out;
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    out.failure = DecodeFailure::NotJson;
    out.reason = "the line is not a JSON value";
    return out;
  }
  out.message = message_from_json(std::move(value));
  if (!out.message) {
    out.failure = DecodeFailure::NotMessage;
    out.reason = "the value is not a JSON-RPC message";
  }
  return out;
}

namespace {

std::string line_of(Json message) {
  message["jsonrpc"] = "2.0";
  // Bytes that are not valid UTF-8 become the replacement character, where the default handler
  // would throw. Line feeds inside strings are escaped, so the output stays on one line.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string encode_response(const Json& id, const Json& result) {
  return line_of(Json{{"id", id}, {"result", result}});
}

std::string encode_error(const Json& id, const RpcError& error) {
  return line_of(Json{{"id", id}, {"error", error.to_json()}});
}

std::string encode_notification(std::string_view method, const Json& params) {
  Json m = Json::object();
  m["method"] = method;
  // Null params are left out of the object rather than written as null.
  if (!params.is_null()) m["params"] = params;
  return line_of(std::move(m));
}

std::string encode_request(const Json& id, std::string_view method, const Json& params) {
  Json m = Json::object();
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return line_of(std::move(m));
}

std::string id_key(const Json& id) {
  // The number 1 gives n1 and the string 1 gives s1.
  if (id.is_string()) return "s" + id.get<std::string>();
  return "n" + id.dump();
}

}  // namespace tessel::rivet
