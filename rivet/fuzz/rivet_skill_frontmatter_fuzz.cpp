// libFuzzer target: any bytes as a skill file. Reading either refuses with a
// message or gives a named, described skill whose gate writes back to YAML
// that reads again to the same gate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rivet/server/skills/skill_frontmatter.h"

using namespace tessel::rivet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_skill_file(text, "fuzz.md");
  if (auto* skill = std::get_if<ParsedSkill>(&parsed)) {
    if (skill->frontmatter.name.empty() || skill->frontmatter.description.empty()) std::abort();
    if (skill->frontmatter.applies_when) {
      auto back = parse_yaml(write_applies_when(*skill->frontmatter.applies_when, 0), 128);
      if (!back.ok()) std::abort();
      auto gate = read_applies_when(*back);
      if (!gate.ok() || !(*gate == *skill->frontmatter.applies_when)) std::abort();
    }
  }
  return 0;
}
