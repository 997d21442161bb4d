// libFuzzer target: any bytes as the type words of a PROPERTY TYPE
// constraint. A text either names one supported type or none; a named type's
// own word, in any white-space layout, names the same type again, its lower
// case names none, and the Cypher reading takes it in any case.
//   build/fuzz/core/fuzz/property_type_name_fuzz -max_total_time=180 corpus/
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/typed_constraints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint8_t code = parse_property_type_name(text);
  if (code != kNoDeclaredPropertyType && code > 7) std::abort();
  // The Cypher reading is the exact reading of the ASCII upper case.
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto read = declared_property_type_from_text(text);
  const std::uint8_t upper_code = parse_property_type_name(upper);
  if (read.has_value() != (upper_code != kNoDeclaredPropertyType)) std::abort();
  if (read && static_cast<std::uint8_t>(*read) != upper_code) std::abort();
  if (code == kNoDeclaredPropertyType) return 0;
  if (upper_code != code) std::abort();
  const std::string word(declared_type_word(static_cast<DeclaredPropertyType>(code)));
  // Re-spaced with ASCII and wider white space: the same type.
  std::string respaced = " \t\u3000", lower = "\u00a0";
  for (char c : word) {
    respaced += c == ' ' ? std::string("\n\u2003 ") : std::string(1, c);
    lower += c == ' ' ? std::string(" ") : std::string(1, static_cast<char>(std::tolower(c)));
  }
  if (parse_property_type_name(respaced + "\r\u0085") != code) std::abort();
  if (parse_property_type_name(lower) != kNoDeclaredPropertyType) std::abort();
  if (!declared_property_type_from_text(lower) ||
      static_cast<std::uint8_t>(*declared_property_type_from_text(lower)) != code)
    std::abort();
  if (supported_property_type_list().find(word) == std::string::npos) std::abort();
  return 0;
}
