/*
 * Turns the map argument of point() into a WGS-84 point or a refusal text. point_from_map settles
 * things in a fixed order: unknown keys, 3D keys, the coordinate system named by crs and srid,
 * then which pair of coordinate keys is in use; only then does point_coordinate fetch the two
 * numbers. The first check that fails decides the message, so moving a check changes what a caller
 * is told.
 */
#include "datatypes/point_map.h"

#include <fmt/format.h>

#include <array>

#include "datatypes/prop_map.h"
#include "datatypes/value_number.h"

namespace tessel {
namespace {

constexpr std::string_view kCartesian =
    "point(): Cartesian points are not supported; Tessel points are WGS-84 (use latitude/longitude, or x/y with "
    "crs: 'wgs-84')";

// Matches lower-case names only, so point_from_map lowers the ASCII letters of the text first.
std::optional<std::int64_t> crs_srid(std::string_view name) {
  if (name == "wgs-84") return 4326;
  if (name == "wgs-84-3d") return 4979;
  if (name == "cartesian") return 7203;
  if (name == "cartesian-3d") return 9157;
  return std::nullopt;
}

}  // namespace

MessageOr<std::optional<double>> point_coordinate(const PropMap& map, std::string_view key) {
  const Value* v = prop_map_get(map, key);
  if (v == nullptr) return fail_text(fmt::format("point(): missing '{}'", key));
  if (auto d = number_as_double(*v)) return d;
  // Null differs from a missing key: it succeeds with an empty optional, which point_from_map
  // turns into a Null result.
  if (v->is_null()) return std::optional<double>();
  return fail_text(fmt::format("point(): {} must be numeric", key));
}

MessageOr<Value> point_from_map(const PropMap& map) {
  static constexpr std::array<std::string_view, 8> kKeys = {"latitude", "longitude", "x",    "y",
                                                            "z",        "crs",       "srid", "height"};
  for (const auto& entry : map.entries) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || entry.first == k;
    if (!known)
      return fail_text(fmt::format(
          "point(): unknown key '{}'; expected latitude/longitude or x/y, with an optional crs or srid", entry.first));
  }
  auto has = [&](std::string_view k) { return prop_map_get(map, k) != nullptr; };
  // has() tests presence, so even a Null z is refused. Both keys are listed in kKeys so that they
  // reach this message rather than the unknown-key one.
  if (has("height") || has("z")) return fail_text("point(): 3D points are not supported");

  std::optional<std::int64_t> srid;
  if (const Value* crs = prop_map_get(map, "crs"); crs != nullptr && !crs->is_null()) {
    const std::string* s = crs->as_string();
    if (s == nullptr)
      return fail_text(fmt::format("point(): crs must be a string, got {}", builtin_value_type_name(*crs)));
    std::string lower(*s);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    srid = crs_srid(lower);
    if (!srid) return fail_text(fmt::format("point(): unknown crs '{}'", lower));
  }
  if (const Value* sv = prop_map_get(map, "srid"); sv != nullptr && !sv->is_null()) {
    const std::int64_t* i = sv->as_int();
    if (i == nullptr)
      return fail_text(fmt::format("point(): srid must be an integer, got {}", builtin_value_type_name(*sv)));
    // crs 'wgs-84' with srid 4326 passes; with srid 7203 it is refused here.
    if (srid && *srid != *i)
      return fail_text(fmt::format("point(): srid {} does not match the crs's srid {}", *i, *srid));
    srid = *i;
  }
  bool explicit_wgs84 = false;
  if (srid) {
    if (*srid == 4326) {
      explicit_wgs84 = true;
    } else if (*srid == 4979 || *srid == 9157) {
      return fail_text("point(): 3D points are not supported");
    } else if (*srid == 7203) {
      return fail_text(std::string(kCartesian));
    } else {
      return fail_text(fmt::format("point(): unsupported srid {}", *srid));
    }
  }
  bool geographic = has("latitude") || has("longitude");
  bool planar = has("x") || has("y");
  if (geographic && planar) return fail_text("point(): give either latitude/longitude or x/y, not both");
  // With no coordinate key at all these defaults stand, and the read below reports latitude as
  // missing.
  std::string_view lat_key = "latitude", lon_key = "longitude";
  if (planar) {
    if (!explicit_wgs84) return fail_text(std::string(kCartesian));
    lat_key = "y", lon_key = "x";
  }
  std::optional<double> lat = TESSEL_TRY_MSG(point_coordinate(map, lat_key));
  std::optional<double> lon = TESSEL_TRY_MSG(point_coordinate(map, lon_key));
  // Both coordinates are read before this test, so a missing longitude is refused even when
  // latitude is Null.
  if (!lat || !lon) return Value::null();
  return Value(Point{*lat, *lon});
}

}  // namespace tessel
