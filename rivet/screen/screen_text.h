// Text pieces the screen's views share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::rivet::screen {

// The first `limit` items with `separator` between them; none after the last.
inline std::string join_items(const std::vector<std::string>& items, std::string_view separator,
                              std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace tessel::rivet::screen
