/*
 * Separates role words from plain types in a caller's column list, in two independent passes: one
 * for spatial roles, one for validity bounds. On success each pass gives one output pair per input
 * pair, swapping role words for storage types and leaving other words as written, so the output of
 * one can be fed to the other. Whether a role is complete is judged only after the whole list is
 * read, since its two halves may come in any order.
 */
#include "graph/mutation/column_type_words.h"

#include <algorithm>
#include <string_view>

#include "datatypes/fmt_library.h"
#include "datatypes/unicode_text.h"

namespace tessel::mutation {

MessageOr<SpatialColumnTypes> parse_spatial_column_types(const ColumnTypePairs& pairs) {
  SpatialColumnTypes out;
  std::optional<std::string> lat, lon, geometry;
  // Per point name, its latitude and longitude columns as far as given.
  std::vector<std::pair<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>> points;
  std::vector<std::pair<std::string, std::string>> shapes;
  bool spatial = false;
  for (const auto& [column, word] : pairs) {
    const std::string w = ascii_lower(word);
    if (w == "location.lat" || w == "location.lon") {
      (w == "location.lat" ? lat : lon) = column;
      out.pairs.emplace_back(column, "float");
    } else if (w == "geometry") {
      geometry = column;
      out.pairs.emplace_back(column, "str");
    } else if (w.starts_with("point.")) {
      // At most three parts: "point", the name, and "lat" or "lon".
      const std::string_view rest = std::string_view(w).substr(6);
      // The first dot ends the name: "home.lat" splits into "home" and "lat", while "a.b.lat"
      // leaves the axis "b.lat" and is refused.
      const std::size_t dot = rest.find('.');
      const std::string_view axis = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      if (dot == std::string_view::npos || (axis != "lat" && axis != "lon"))
        return fail_text(
            fmt::format("Invalid spatial type '{}' for column '{}'. Expected 'point.<name>.lat' or 'point.<name>.lon'.",
                        word, column));
      // Taken from the lower-cased word, so "POINT.Home.lat" and "point.home.lon" meet in one
      // entry, "home".
      const std::string name(rest.substr(0, dot));
      auto it = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.first == name; });
      if (it == points.end()) it = points.insert(points.end(), {name, {}});
      (axis == "lat" ? it->second.first : it->second.second) = column;
      out.pairs.emplace_back(column, "float");
    } else if (w.starts_with("shape.")) {
      // The name is everything after the prefix, further dots included, unlike a point's name.
      const std::string name = w.substr(6);
      auto it = std::find_if(shapes.begin(), shapes.end(), [&](const auto& s) { return s.first == name; });
      if (it == shapes.end()) {
        shapes.emplace_back(name, column);
      } else {
        it->second = column;
      }
      out.pairs.emplace_back(column, "str");
    } else {
      out.pairs.emplace_back(column, word);
      // Skips the flag below, so a list without spatial words ends with no config instead of an
      // empty one.
      continue;
    }
    spatial = true;
  }
  if (!spatial) return out;
  // Having neither half is fine, as points, shapes or a geometry may stand without a location.
  if (lat.has_value() != lon.has_value())
    return fail_text("Incomplete location: both 'location.lat' and 'location.lon' must be specified.");
  SpatialConfig config;
  // Entries are in order of first mention, so the refusal names the first incomplete point. An
  // entry exists only once one axis was seen, which leaves just the other to be missing.
  for (const auto& [name, axes] : points) {
    if (!axes.first || !axes.second)
      return fail_text(
          fmt::format("Incomplete point '{0}': both 'point.{0}.lat' and 'point.{0}.lon' must be specified.", name));
    config.points.emplace(name, std::make_pair(*axes.first, *axes.second));
  }
  if (lat) config.location.emplace(*lat, *lon);
  config.geometry = std::move(geometry);
  for (auto& [name, column] : shapes) config.shapes.emplace(name, std::move(column));
  out.config = std::move(config);
  return out;
}

MessageOr<ValidityColumnTypes> parse_validity_column_types(const ColumnTypePairs& pairs) {
  ValidityColumnTypes out;
  std::optional<std::string> from, to;
  for (const auto& [column, word] : pairs) {
    const std::string w = ascii_lower(word);
    if (w == "validfrom" || w == "validto") {
      (w == "validfrom" ? from : to) = column;
      out.pairs.emplace_back(column, "datetime");
    } else {
      out.pairs.emplace_back(column, word);
    }
  }
  if (from.has_value() != to.has_value())
    return fail_text("Incomplete temporal config: both 'validFrom' and 'validTo' column types must be specified.");
  // Both bounds are set or both are absent by now, so testing one is enough to dereference the
  // two.
  if (from) out.columns.emplace(*from, *to);
  return out;
}

}  // namespace tessel::mutation
