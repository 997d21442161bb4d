/*
 * Picks the accepted name nearest to a misspelt key: name_suggestion sets a distance limit from
 * the key's length, measures the names that differ from the key with osa_distance and words the
 * nearest one within the limit as a question.
 */
#include "datatypes/name_suggestion.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "datatypes/unicode_text.h"

namespace tessel {

std::size_t osa_distance(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = utf8_code_points(a_text);
  const std::vector<char32_t> b = utf8_code_points(b_text);
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "naem" and "name" the swapped last pair gives d[2][2] + 1 = 1, where two substitutions
      // would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::string name_suggestion(std::string_view key, const std::vector<std::string_view>& accepted) {
  // Keys of up to 5 characters allow 1 edit, those of 6 to 8 allow 2.
  const std::size_t limit = std::max<std::size_t>(utf8_code_points(key).size(), 3) / 3;
  std::optional<std::size_t> best_distance;
  std::string_view best;
  for (std::string_view name : accepted) {
    if (name == key) continue;
    const std::size_t d = osa_distance(key, name);
    if (d > limit) continue;
    if (!best_distance || d < *best_distance) {
      best_distance = d;
      best = name;
    }
  }
  if (!best_distance) return {};
  return fmt::format(" Did you mean '{}'?", best);
}

}  // namespace tessel
