// libFuzzer target: any bytes as a vault note. The front matter splits and
// reads (or fails with its message) without crashing, nesting bounded and
// aliases unexpanded; and any valid UTF-8 text, written as a front-matter
// value by the exporter's writer, reads back as exactly that string.
//
//   build/fuzz/core/fuzz/vault_front_matter_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datatypes/prop_map.h"
#include "graph/vault/export/front_matter_writer.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/yaml_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FrontMatterSplit split = split_frontmatter(text);
  if (!split.front_matter && split.body != text) std::abort();
  (void)parse_frontmatter(text);
  (void)yaml_text_to_value(text);
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return 0;
  const std::string yaml = "k: " + render_scalar(Value(std::string(text))) + "\n";
  auto back = yaml_text_to_value(yaml);
  if (!back.ok() || back->as_map() == nullptr) std::abort();
  const Value* v = prop_map_get(*back->as_map(), "k");
  if (v == nullptr || v->as_string() == nullptr || *v->as_string() != text) std::abort();
  return 0;
}
