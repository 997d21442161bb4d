#include "cli/agent_response/retained_record.h"

#include <array>
#include <optional>
#include <set>

#include "rivet/common/text.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {

using nlohmann::json;

bool is_valid_handle(std::string_view text) {
  if (text.size() != kHandleLength || !text.starts_with(kHandlePrefix)) return false;
  for (char c : text.substr(kHandlePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_entry_name(std::string_view name) {
  return name.size() >= kEntrySuffix.size() && name.ends_with(kEntrySuffix) &&
         name.find(kTempMarker) == std::string_view::npos && rivet::is_valid_utf8(name);
}

std::string handle_from_bytes(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHandlePrefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string encode_retained_record(const RetainedRecord& record) {
  std::string out = "{\"format_version\":";
  out += std::to_string(record.format_version);
  out += ",\"handle\":" + rivet::compact_json(record.handle);
  out += ",\"namespace\":" + rivet::compact_json(record.name_space);
  out += ",\"created_at_unix_seconds\":" + std::to_string(record.created_at_unix_seconds);
  out += ",\"creation_sequence\":" + std::to_string(record.creation_sequence);
  out += ",\"envelope\":" + rivet::compact_json(record.envelope);
  out += '}';
  return out;
}

namespace {

std::optional<std::uint64_t> record_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kRecordMembers = {
    "format_version", "handle", "namespace", "created_at_unix_seconds", "creation_sequence", "envelope"};

}  // namespace

MessageOr<RetainedRecord> decode_retained_record(std::string_view bytes) {
  // The parser reports each key of the top-level object at depth 1; a known
  // member seen twice is refused rather than silently overwritten.
  std::set<std::string> seen;
  std::optional<std::string> refusal;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (refusal) return true;
    if (static_cast<std::size_t>(depth) > kRetainedNestingLimit) {
      refusal = "nesting deeper than " + std::to_string(kRetainedNestingLimit) + " levels";
    } else if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      for (std::string_view known : kRecordMembers) {
        if (key == known && !seen.insert(key).second) refusal = "repeated member " + key;
      }
    }
    return true;
  };
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const json::exception& e) {
    return fail_text(e.what());
  }
  if (refusal) return fail_text(*refusal);
  if (!root.is_object()) return fail_text("a retained record must be a JSON object");
  for (std::string_view name : kRecordMembers) {
    if (!root.contains(name)) return fail_text("missing member " + std::string(name));
  }
  RetainedRecord record;
  const auto version = record_unsigned(root["format_version"]);
  if (!version || *version > 255) return fail_text("format_version must be an unsigned 8-bit integer");
  record.format_version = static_cast<std::uint8_t>(*version);
  if (!root["handle"].is_string()) return fail_text("handle must be a string");
  record.handle = root["handle"].get<std::string>();
  if (!root["namespace"].is_string()) return fail_text("namespace must be a string");
  record.name_space = root["namespace"].get<std::string>();
  const auto created = record_unsigned(root["created_at_unix_seconds"]);
  if (!created) return fail_text("created_at_unix_seconds must be an unsigned 64-bit integer");
  record.created_at_unix_seconds = *created;
  const auto sequence = record_unsigned(root["creation_sequence"]);
  if (!sequence) return fail_text("creation_sequence must be an unsigned 64-bit integer");
  record.creation_sequence = *sequence;
  record.envelope = std::move(root["envelope"]);
  return record;
}

}  // namespace tessel::cli
