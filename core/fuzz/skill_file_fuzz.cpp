// libFuzzer target: any bytes as a SKILL.md file must read as a skill or be
// refused with an error; never crash, hang or exhaust memory. A skill that
// reads writes back to a file that reads as the same skill (its body may
// lose trailing newlines, since the body is rebuilt from its lines).
//   build/fuzz/core/fuzz/skill_file_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/skill_file
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/recipes/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::recipes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto skill = parse_skill_markdown(text);
  if (!skill.ok()) return 0;
  auto back = parse_skill_markdown(skill_to_markdown(*skill));
  if (!back.ok() || back->name != skill->name || back->description != skill->description ||
      back->references_tools != skill->references_tools || back->delivery != skill->delivery)
    std::abort();
  return 0;
}
