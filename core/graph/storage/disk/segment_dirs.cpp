/*
 * Picks the numbered segment directories out of one directory listing and returns them in numeric
 * order. Names are parsed first, and lstat runs only on those that pass. A failed listing or lstat
 * is not reported: the caller just gets fewer entries.
 */
#include "graph/storage/disk/segment_dirs.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "datatypes/utf8.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

std::optional<std::uint32_t> segment_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is checked after each digit, so the 64-bit value cannot wrap; 4294967296 is
    // refused at its last digit.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> list_segment_dirs(const std::string& dir) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  auto names = platform::file_system().list_dir(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    if (!name.starts_with("seg_") || !storage::utf8_valid(name)) continue;
    const auto number = segment_number(std::string_view(name).substr(4));
    if (!number) continue;
    const std::string path = platform::path_join(dir, name);
    // A link is never followed, even to a directory.
    auto st = platform::file_system().lstat(path);
    if (!st.ok() || st->is_symlink || !st->is_directory) continue;
    out.emplace_back(*number, path);
  }
  // Numbers can tie, as "seg_7" and "seg_+7" do, so the sort must be stable to keep listing order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace tessel::disk
