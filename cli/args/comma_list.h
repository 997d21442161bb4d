// Comma-separated name lists of options and requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::cli {

// The pieces between commas, each trimmed of ASCII white space, empty pieces
// dropped, in order.
inline std::vector<std::string> split_at_commas(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace tessel::cli
