// libFuzzer target: any bytes as a Link header. Looking up each relation
// never reads outside the text, and a URL found lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "rivet/github/github_client.h"

using namespace tessel::rivet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  for (const char* rel : {"next", "last", "prev", "first"}) {
    if (auto url = link_for_rel(header, rel); url && header.find(*url) == std::string::npos) std::abort();
  }
  (void)estimate_json_size(nlohmann::json(header));
  (void)validate_repo_name(header);
  return 0;
}
