// libFuzzer target: any bytes as the type words of a PROPERTY TYPE
// constraint. A text either names one supported type or none; a named type's
// own word, in any white-space layout and case, names the same type again.
//   build/fuzz/core/fuzz/property_type_name_fuzz -max_total_time=180 corpus/
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/schema/constraint_finding.h"
#include "graph/schema/typed_constraints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto declared = declared_property_type_from_text(text);
  if (!declared) return 0;
  // The type's own word names it again, re-spaced and in lower case.
  std::string word(declared_type_word(*declared));
  std::string respaced = " \t";
  for (char c : word) respaced += c == ' ' ? std::string("\n  ") : std::string(1, static_cast<char>(std::tolower(c)));
  const auto again = declared_property_type_from_text(respaced + "\r");
  if (!again || *again != *declared) std::abort();
  if (supported_property_type_list().find(word) == std::string::npos) std::abort();
  return 0;
}
