// libFuzzer target: the first line of the input as a pattern, the rest as a
// JSON value (or a plain text when it does not parse). A pattern either
// refuses to compile or searches every string; hit groups are ordered and
// their windows lie within their text. The same text is scanned for
// cross-references.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "rivet/git_refs/cross_references.h"
#include "rivet/github/element_grep.h"

using namespace tessel::rivet;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string pattern = input.substr(0, lf);
  const std::string rest = lf == std::string::npos ? "" : input.substr(lf + 1);
  json value = json::parse(rest, nullptr, false);
  if (value.is_discarded()) value = rest;
  (void)references_in_text(rest, "o/r");
  (void)collect_cross_references(value, "o/r");
  auto regex = Regex::compile(pattern);
  if (!regex.ok()) return 0;
  const json hits = grep_element(value, *regex, size % 5, "");
  for (const json& hit : hits) {
    if (hit["context_start"].get<std::uint64_t>() > hit["context_end"].get<std::uint64_t>() + 1) std::abort();
    std::uint64_t previous = 0;
    for (const json& n : hit["lines"]) {
      if (n.get<std::uint64_t>() <= previous) std::abort();
      previous = n.get<std::uint64_t>();
    }
  }
  return 0;
}
