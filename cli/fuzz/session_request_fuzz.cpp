// The session's request decoding on arbitrary lines: JSON that parses is read
// for its envelope, output choice, response controls and describe options
// without a crash, and every refusal is a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/session/session_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::cli;
  const nlohmann::json request = nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                                       reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (request.is_discarded()) return 0;
  const RequestEnvelope envelope = read_request_envelope(request);
  if (envelope.op.empty() && !request.is_object()) std::abort();
  for (OutputFormat format : {OutputFormat::Table, OutputFormat::Csv, OutputFormat::Json, OutputFormat::Agent}) {
    auto output = resolve_request_output(request, format);
    if (auto* message = std::get_if<std::string>(&output); message != nullptr && message->empty()) std::abort();
    (void)request_wants_agent(request, format);
  }
  auto options = parse_response_options(member(request, "response"));
  if (auto* ok = std::get_if<SessionResponseOptions>(&options)) {
    if (ok->full && ok->max_bytes) std::abort();
    if (ok->max_bytes && *ok->max_bytes < kSessionMinResponseBytes) std::abort();
  }
  auto describe = read_describe_request(request);
  if (auto* message = std::get_if<std::string>(&describe); message != nullptr && message->empty()) std::abort();
  return 0;
}
