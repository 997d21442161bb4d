// libFuzzer target: any bytes as a recipe catalogue document (first byte
// even) or as a markdown recipe file (first byte odd) must read or be
// refused with an error; never crash, hang or exhaust memory or the stack.
// Every query a catalogue yields has passed the recipe checks, so it reads
// only.
//   build/fuzz/core/fuzz/recipe_file_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/recipe_file
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/recipes/recipe_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::recipes;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto records = read_recipe_catalogue(text, "fuzz.json");
    if (!records.ok()) return 0;
    for (const RecipeRecord& r : *records)
      if (!validate_recipe(r).ok()) std::abort();
  } else {
    (void)parse_recipe_markdown(text);
  }
  return 0;
}
