// The retained-entry reader on arbitrary entry files: the record decoder
// refuses with a message or yields a record that writes back to the same
// record (and the listing's scan agrees with it), and the in-memory half of an expansion pages any envelope a record
// may carry (navigation targets, rows and pointers of any shape) without a
// crash. The first byte picks the expansion's controls, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent_response/presentation.h"
#include "cli/agent_response/retained_record.h"
#include "cli/agent_response/retention.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::cli;
  if (size == 0) return 0;
  const std::uint8_t controls = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)is_entry_name(bytes);
  auto decoded = decode_retained_record(bytes);
  auto scanned = scan_retained_record(bytes);
  // The listing's scan and the full decoder accept the same texts.
  if (decoded.ok() != scanned.ok()) std::abort();
  if (!decoded.ok()) {
    if (decoded.message().empty() || decoded.message() != scanned.message()) std::abort();
    return 0;
  }
  const RetainedRecord& record = *decoded;
  if (scanned->handle != record.handle || scanned->creation_sequence != record.creation_sequence ||
      !scanned->envelope.is_null()) {
    std::abort();
  }
  auto again = decode_retained_record(encode_retained_record(record));
  if (!again.ok() || again->handle != record.handle || again->name_space != record.name_space ||
      again->created_at_unix_seconds != record.created_at_unix_seconds ||
      again->creation_sequence != record.creation_sequence || again->format_version != record.format_version ||
      again->envelope != record.envelope) {
    std::abort();
  }

  static constexpr const char* kPaths[] = {
      "", "/rows", "/rows/0", "/columns", "/navigation", "/diagnostics", "/navigation/targets", "/x~1y"};
  ExpandRequest request;
  request.handle = "tqr_0123456789abcdef0123456789abcdef";
  request.path = kPaths[controls & 7];
  request.offset = (controls >> 3) & 3;
  request.full = (controls & 0x20) != 0;
  if (!request.full && (controls & 0x40) != 0) request.max_bytes = 4096;
  nlohmann::json answer;
  if (auto failed = expand_retained_envelope(record, request, answer)) {
    if (failed->text().empty()) std::abort();
    return 0;
  }
  if (!answer.is_object()) std::abort();
  if (auto id = preview_result_id(answer); id && !request.full && *id != request.handle) std::abort();
  return 0;
}
