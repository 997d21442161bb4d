// Names of the generation directories of a disk-mode directory: "gen_"
// followed by the generation number in exactly 20 decimal digits, inside the
// directory's "generations" folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"

namespace tessel::disk {

inline constexpr std::string_view kGenerationsDir = "generations";
inline constexpr std::string_view kCurrentFile = "CURRENT";

// The directory name of generation n ("gen_00000000000000000001" for 1).
std::string generation_dir_name(std::uint64_t n);

// The number a generation name holds; an invalid-data error with one of
// "CURRENT does not name a Tessel generation", "CURRENT contains an invalid
// generation name" or "CURRENT generation number is out of range".
Result<std::uint64_t> parse_generation_dir_name(std::string_view name);

// The nearest enclosing directory of `path` (itself included) that sits
// directly inside a "generations" directory and has a generation name.
std::optional<std::string> find_generation_dir(std::string_view path);
std::optional<std::uint64_t> generation_number_of(std::string_view path);

}  // namespace tessel::disk
