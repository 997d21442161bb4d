/*
 * Converts retained records to JSON text and back, and decides which handles and entry names are
 * well formed. Reading has two stages: an event-driven scan validates the whole text and keeps the
 * scalar members, then decoding parses again to build the envelope. A caller that needs no
 * envelope can stop after the scan. The scanner carries nesting depth and the member awaiting its
 * value from event to event, so each text needs a fresh one.
 */
#include "cli/agent_response/retained_record.h"

#include <array>
#include <optional>

#include "rivet/common/text.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {

using nlohmann::json;

// Handles become file names, so the strict digit check also keeps slashes and dots out of paths.
bool is_valid_handle(std::string_view text) {
  if (text.size() != kHandleLength || !text.starts_with(kHandlePrefix)) return false;
  for (char c : text.substr(kHandlePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Judges the name's shape only; the part before the suffix need not be a valid handle.
bool is_entry_name(std::string_view name) {
  return name.size() >= kEntrySuffix.size() && name.ends_with(kEntrySuffix) &&
         name.find(kTempMarker) == std::string_view::npos && rivet::is_valid_utf8(name);
}

// High half first: 0xab becomes "ab", so 16 bytes give 32 digits.
std::string handle_from_bytes(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHandlePrefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// Members are written by hand to fix their order; a JSON object would sort them. Strings go
// through compact_json for quoting and escaping.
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

// The positions serve as member numbers in the switches below, so reordering means changing those
// too.
constexpr std::array<std::string_view, 6> kRecordMembers = {
    "format_version", "handle", "namespace", "created_at_unix_seconds", "creation_sequence", "envelope"};

// Reads a record's text event by event, without building the envelope: the
// whole text is validated (JSON syntax, nesting, members and their types)
// and the five scalar members are kept.
class RecordScanner {
 public:
  using json_t = json;
  RetainedRecord head;
  // The first refusal is kept; the handlers' false return then stops the parser.
  std::optional<std::string> refusal;

  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t v) {
    // Literals with a minus sign arrive here: -0 still counts as zero, -1 does not.
    if (v >= 0) return unsigned_value(static_cast<std::uint64_t>(v));
    return scalar(Kind::Other);
  }
  bool number_unsigned(json::number_unsigned_t v) { return unsigned_value(v); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& v) {
    // Depth 1 is directly inside the record; strings deeper down belong to some member's value and
    // are only passed over.
    if (depth_ == 1 && pending_ != kNone) {
      const std::size_t member = take_pending();
      if (member == 1) {
        head.handle = std::move(v);
        return true;
      }
      if (member == 2) {
        head.name_space = std::move(v);
        return true;
      }
      return type_refusal(member);
    }
    return scalar(Kind::Other);
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    return open_container();
  }
  bool key(std::string& name) {
    // Names inside the envelope are not the record's, so they may repeat or match a record member.
    if (depth_ != 1) return true;
    pending_ = kUnknown;
    for (std::size_t i = 0; i < kRecordMembers.size(); ++i) {
      if (name != kRecordMembers[i]) continue;
      if (seen_[i]) return refuse("repeated member " + name);
      seen_[i] = true;
      pending_ = i;
    }
    return true;
  }
  bool end_object() { return close_container(); }
  bool start_array(std::size_t) { return open_container(); }
  bool end_array() { return close_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!refusal) refusal = e.what();
    return false;
  }

  // After a complete parse: the members all there and of their types.
  std::optional<std::string> finish() const {
    // A refusal ends the scan early, so reporting missing members first would hide the real cause.
    if (refusal) return refusal;
    if (!top_is_object_) return std::string("a retained record must be a JSON object");
    for (std::size_t i = 0; i < kRecordMembers.size(); ++i) {
      if (!seen_[i]) return "missing member " + std::string(kRecordMembers[i]);
    }
    return std::nullopt;
  }

 private:
  enum class Kind { Other };
  // Both markers lie outside the member numbers 0 to 5. kUnknown still awaits a value, kNone does
  // not.
  static constexpr std::size_t kNone = 100;
  static constexpr std::size_t kUnknown = 99;

  std::size_t take_pending() {
    const std::size_t member = pending_;
    pending_ = kNone;
    return member;
  }
  bool refuse(std::string text) {
    if (!refusal) refusal = std::move(text);
    return false;
  }
  bool type_refusal(std::size_t member) {
    switch (member) {
      case 0: return refuse("format_version must be an unsigned 8-bit integer");
      case 1: return refuse("handle must be a string");
      case 2: return refuse("namespace must be a string");
      case 3: return refuse("created_at_unix_seconds must be an unsigned 64-bit integer");
      case 4: return refuse("creation_sequence must be an unsigned 64-bit integer");
      default: return true;  // the envelope, or a member the reader does not know
    }
  }
  bool scalar(Kind) {
    if (depth_ == 1 && pending_ != kNone) return type_refusal(take_pending());
    return true;
  }
  bool unsigned_value(std::uint64_t v) {
    if (depth_ != 1 || pending_ == kNone) return true;
    const std::size_t member = take_pending();
    switch (member) {
      case 0:
        // Without this check the cast would turn 256 into version 0.
        if (v > 255) return type_refusal(member);
        head.format_version = static_cast<std::uint8_t>(v);
        return true;
      case 3: head.created_at_unix_seconds = v; return true;
      case 4: head.creation_sequence = v; return true;
      default: return type_refusal(member);
    }
  }
  bool open_container() {
    // Must precede the increment, as only depth 1 identifies a member's own value. An object or
    // array is accepted for the envelope and unknown members.
    if (depth_ == 1 && pending_ != kNone && !type_refusal(take_pending())) return false;
    // The record itself is level 1, so level 512 passes and 513 is refused.
    if (++depth_ > kRetainedNestingLimit) {
      return refuse("nesting deeper than " + std::to_string(kRetainedNestingLimit) + " levels");
    }
    return true;
  }
  bool close_container() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t pending_ = kNone;
  bool seen_[kRecordMembers.size()] = {};
  bool top_is_object_ = false;
};

}  // namespace

MessageOr<RetainedRecord> scan_retained_record(std::string_view bytes) {
  RecordScanner scanner;
  const bool parsed = json::sax_parse(bytes.begin(), bytes.end(), &scanner);
  // Asked before the parse result because its message is more precise.
  if (auto refused = scanner.finish()) return fail_text(std::move(*refused));
  if (!parsed) return fail_text("malformed retained record");
  // The envelope was not filled in; only decode_retained_record supplies it.
  return std::move(scanner.head);
}

MessageOr<RetainedRecord> decode_retained_record(std::string_view bytes) {
  auto scanned = scan_retained_record(bytes);
  if (!scanned.ok()) return scanned;
  // The scan validated everything; only the envelope is left to build.
  json root = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value, which is not an object.
  if (!root.is_object()) return fail_text("malformed retained record");
  RetainedRecord record = std::move(*scanned);
  // The scan proved this member present exactly once; otherwise operator[] would quietly insert
  // null.
  record.envelope = std::move(root["envelope"]);
  return record;
}

}  // namespace tessel::cli
