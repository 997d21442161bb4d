// The numbered segment subdirectories of a disk-mode directory: "seg_"
// followed by a decimal number that fits 32 bits, optionally after "+".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessel::disk {

// (number, path) of each segment directory, by number (the directory's order
// among equal numbers). An unreadable directory lists nothing; entries that
// are not directories, symbolic links (even to a directory) and names that
// do not parse are skipped.
std::vector<std::pair<std::uint32_t, std::string>> list_segment_dirs(const std::string& dir);

}  // namespace tessel::disk
