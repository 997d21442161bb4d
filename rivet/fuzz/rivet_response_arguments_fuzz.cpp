// libFuzzer target: any bytes as the arguments of a budgeted call's
// "_response" controls and of the expansion tool. Both readers (the
// framework's and the command line's) refuse with a message or give
// options; an expansion that reads is served against one retained result,
// its JSON Pointer and offset taken as given, and answers a page or a
// message; a pointer resolves to a value or to nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "rivet/response_budget/preview.h"
#include "rivet/response_budget/response_budget.h"

using namespace tessel::rivet;
using nlohmann::json;

namespace {

// A result far over the smallest budget: nested objects, long arrays and
// long strings, so pointers and offsets land on every kind of value.
json large_result() {
  json doc = json::object();
  for (int i = 0; i < 40; ++i) {
    json item = {{"id", i}, {"name", std::string(300, static_cast<char>('a' + i % 26))}, {"tags", json::array()}};
    for (int t = 0; t < 20; ++t) item["tags"].push_back("t" + std::to_string(t));
    item["nested"] = {{"a/b", {{"~x", i}}}, {"", "empty key"}, {"list", {1, 2.5, nullptr, true, "é"}}};
    doc["items"].push_back(item);
  }
  return text_tool_result(doc.dump(), false);
}

struct RetainedFixture {
  RetainedOutputs store{[] { return std::chrono::steady_clock::time_point{}; }};
  json payload;
  std::string result_id;
  RetainedFixture() {
    json result = large_result();
    payload = result_payload(result);
    ResponseOptions options;
    options.max_bytes = kMinResponseBytes;
    json page = apply_response_budget(store, options, {"s", "t", nullptr, kExpansionToolName}, result);
    find_result_id(json::parse(page.at("content").at(0).at("text").get<std::string>()));
    if (result_id.empty()) std::abort();
  }
  // The first "result_id" of the page's expansion calls.
  void find_result_id(const json& value) {
    if (!result_id.empty()) return;
    if (value.is_object()) {
      if (auto it = value.find("result_id"); it != value.end() && it->is_string()) {
        result_id = it->get<std::string>();
        return;
      }
    }
    if (value.is_structured())
      for (const auto& child : value) find_result_id(child);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RetainedFixture fixture;
  const json arguments = json::parse(data, data + size, nullptr, false);
  if (arguments.is_discarded()) return 0;
  for (auto reader : {ResponseControlsReader::Framework, ResponseControlsReader::CommandLine}) {
    auto options = parse_response_options(arguments, reader);
    if (!options.ok() && options.message().empty()) std::abort();
    auto request = parse_expansion(arguments, reader);
    if (!request.ok()) {
      if (request.message().empty()) std::abort();
      continue;
    }
    (void)resolve_json_pointer(fixture.payload, request->path);
    request->result_id = fixture.result_id;
    auto answer = expand_retained_output(fixture.store, "s", *request, kExpansionToolName);
    if (!answer.ok() && answer.message().empty()) std::abort();
  }
  return 0;
}
