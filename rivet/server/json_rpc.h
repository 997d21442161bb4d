// JSON-RPC 2.0 messages as the server reads and writes them, one per line.
//
// A line decodes into one of four kinds: a request (method and id), a
// notification (method, no id), a response (id and result) or an error (an
// error object, with or without an id). A line that is JSON but has none of
// these shapes is `NotMessage`; a line that is not JSON at all (syntax, early
// end, a number beyond the double range) is `NotJson`. The two are answered
// differently by the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tessel::rivet {

using Json = nlohmann::json;

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The most arrays and objects a frame may nest, the outermost counting as
// one: the one bound of every reader of a frame (the decoder, the number
// scanner of the lenient path). Trees this deep are copied, written and
// compared on a stack of 256 KiB with room to spare.
inline constexpr int kMaxFrameDepth = 127;

// The error member of an error response.
struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;

  Json to_json() const;
};

RpcError invalid_params(std::string message);
RpcError internal_error(std::string message);

// A result or a JSON-RPC error: what every request handler answers.
struct RpcAnswer {
  Json result;
  std::optional<RpcError> error;

  static RpcAnswer ok(Json result) { return {std::move(result), std::nullopt}; }
  static RpcAnswer fail(RpcError error) { return {Json(), std::move(error)}; }
  bool failed() const { return error.has_value(); }
};

enum class MessageKind : std::uint8_t { Request, Notification, Response, Error };

struct Message {
  MessageKind kind = MessageKind::Notification;
  Json id;  // a number or a string; null for notifications and id-less errors
  std::string method;
  Json params;  // object, or null when absent
  Json result;
  RpcError error;
  // The exact text of the line a request came from, and whether it was read
  // by the lenient number path.
  std::shared_ptr<const std::string> raw_text;
  bool lenient = false;

  // The request's "_meta" object, or null.
  const Json& meta() const;
};

enum class DecodeFailure : std::uint8_t { NotJson, NotMessage, TooDeep };

struct DecodeOutcome {
  std::optional<Message> message;
  DecodeFailure failure = DecodeFailure::NotJson;
  std::string reason;
  // TooDeep: the id of the refused request, null when it names none.
  Json id;
};

// "Invalid request: the message nests deeper than 127 levels".
RpcError too_deep_error();

// True when the arrays and objects of `text`, read as JSON (strings
// skipped), nest deeper than `limit`. One pass, no recursion; it does not
// check the syntax.
bool nests_deeper_than(std::string_view text, int limit);

// Decodes one line (without its line feed; one trailing carriage return is
// ignored).
DecodeOutcome decode_message(std::string_view line);

// The shape check on an already parsed value.
std::optional<Message> message_from_json(Json value);

// Compact JSON lines. Object keys come out in byte order.
std::string encode_response(const Json& id, const Json& result);
std::string encode_error(const Json& id, const RpcError& error);
std::string encode_notification(std::string_view method, const Json& params);
std::string encode_request(const Json& id, std::string_view method, const Json& params);

// A key for tables indexed by request id: numbers and strings never collide.
std::string id_key(const Json& id);

}  // namespace tessel::rivet
