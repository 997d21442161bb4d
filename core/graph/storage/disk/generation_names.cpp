/*
 * Turns generation numbers into directory names and back, and finds the generation a path lies in.
 * find_generation_dir climbs from the path towards the root, splitting off one component at a
 * time, and generation_number_of parses the name it stops at. Everything works on the text of the
 * path; the file system is not asked.
 */
#include "graph/storage/disk/generation_names.h"

#include <fmt/format.h>

#include "graph/storage/disk/disk_error.h"

namespace tessel::disk {
namespace {

// The last component of a path without trailing separators, and what is before it.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool normal_component(std::string_view c) { return !c.empty() && c != "." && c != ".." && c != "/"; }

}  // namespace

std::string generation_dir_name(std::uint64_t n) { return fmt::format("gen_{:020}", n); }

// Only the form that generation_dir_name writes is taken: "gen_" and 20 digits, 24 characters in
// all, so each number has exactly one name.
Result<std::uint64_t> parse_generation_dir_name(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "gen_")
    return disk_error(IoErrorKind::InvalidData, "CURRENT does not name a Tessel generation");
  if (name.size() != 24) return disk_error(IoErrorKind::InvalidData, "CURRENT contains an invalid generation name");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return disk_error(IoErrorKind::InvalidData, "CURRENT contains an invalid generation name");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Twenty digits can exceed 64 bits: the largest number is 18446744073709551615, and a final 6
    // in place of the 5 is caught here before the sum wraps.
    if (n > (UINT64_MAX - digit) / 10) overflow = true;
    n = n * 10 + digit;
  }
  if (overflow) return disk_error(IoErrorKind::InvalidData, "CURRENT generation number is out of range");
  return n;
}

std::optional<std::string> find_generation_dir(std::string_view path) {
  std::string_view candidate = path;
  while (!candidate.empty()) {
    auto [parent, last] = split_last(candidate);
    if (parent.empty()) return std::nullopt;
    auto [grand, parent_last] = split_last(parent);
    (void)grand;
    // `last` points into `candidate`, so the pointer difference plus its length cuts off trailing
    // separators: "generations/gen_…/" is returned without the final "/".
    if (normal_component(last) && parent_last == kGenerationsDir && parse_generation_dir_name(last).ok())
      return std::string(candidate.substr(0, static_cast<std::size_t>(last.data() - candidate.data()) + last.size()));
    if (parent == candidate || parent == "/") return std::nullopt;
    candidate = parent;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> generation_number_of(std::string_view path) {
  auto dir = find_generation_dir(path);
  if (!dir) return std::nullopt;
  auto parsed = parse_generation_dir_name(split_last(*dir).second);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace tessel::disk
