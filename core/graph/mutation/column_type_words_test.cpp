/*
 * Exercises both parses on whole lists of pairs: the pairs to be stored, the configuration built
 * from the roles, and the exact wording of the refusals.
 */
#include "graph/mutation/column_type_words.h"

#include <gtest/gtest.h>

namespace tessel::mutation::column_type_words_test {
namespace {

TEST(SpatialColumnTypes, RoleWordsBuildTheConfigAndStoreTheirColumnsTyped) {
  // The role words come in mixed case and still match, yet "Int64" must return as written, because
  // the lower-cased copy serves only for matching and for names.
  auto parsed = parse_spatial_column_types({{"la", "Location.LAT"},
                                            {"lo", "location.lon"},
                                            {"wkt", "geometry"},
                                            {"hl", "POINT.Home.lat"},
                                            {"hn", "point.home.lon"},
                                            {"area", "shape.Area"},
                                            {"n", "Int64"}});
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  const ColumnTypePairs expected = {{"la", "float"}, {"lo", "float"}, {"wkt", "str"}, {"hl", "float"},
                                    {"hn", "float"}, {"area", "str"}, {"n", "Int64"}};
  EXPECT_EQ(parsed->pairs, expected);
  ASSERT_TRUE(parsed->config.has_value());
  SpatialConfig config;
  config.location.emplace("la", "lo");
  config.geometry = "wkt";
  // The halves were given as "POINT.Home.lat" and "point.home.lon"; they join under the
  // lower-cased name.
  config.points.emplace("home", std::make_pair("hl", "hn"));
  // The first "area" is the shape's name, lowered from "Area"; the second is the column, whose
  // spelling is kept.
  config.shapes.emplace("area", "area");
  EXPECT_EQ(*parsed->config, config);
}

TEST(SpatialColumnTypes, PlainWordsGiveNoConfigAndTheSamePairs) {
  // "location.alt" resembles a role word but matches none, so it passes as a plain type, unlike a
  // malformed "point." word, which is refused. "validFrom" belongs to the other parse.
  const ColumnTypePairs pairs = {{"a", "int64"}, {"b", "location.alt"}, {"c", "validFrom"}};
  auto parsed = parse_spatial_column_types(pairs);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->pairs, pairs);
  EXPECT_FALSE(parsed->config.has_value());
}

TEST(SpatialColumnTypes, RefusalsNameTheWordAndTheColumn) {
  // The first two cases fail after the loop for a missing half, the last three inside it for a
  // malformed word. A malformed word is quoted as written, as in "Point.home.alt", while an
  // incomplete point goes by its lower-cased name.
  const std::pair<ColumnTypePairs, std::string> cases[] = {
      {{{"la", "location.lat"}}, "Incomplete location: both 'location.lat' and 'location.lon' must be specified."},
      {{{"h", "point.home.lat"}},
       "Incomplete point 'home': both 'point.home.lat' and 'point.home.lon' must be specified."},
      {{{"h", "point.home"}},
       "Invalid spatial type 'point.home' for column 'h'. Expected 'point.<name>.lat' or 'point.<name>.lon'."},
      {{{"h", "Point.home.alt"}},
       "Invalid spatial type 'Point.home.alt' for column 'h'. Expected 'point.<name>.lat' or 'point.<name>.lon'."},
      {{{"h", "point.a.b.lat"}},
       "Invalid spatial type 'point.a.b.lat' for column 'h'. Expected 'point.<name>.lat' or 'point.<name>.lon'."},
  };
  for (const auto& [pairs, message] : cases) {
    auto parsed = parse_spatial_column_types(pairs);
    ASSERT_FALSE(parsed.ok()) << message;
    EXPECT_EQ(parsed.message(), message);
  }
}

TEST(SpatialColumnTypes, ALaterColumnForOneRoleReplacesTheEarlier) {
  auto parsed = parse_spatial_column_types({{"a", "geometry"}, {"b", "geometry"}});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->config->geometry, std::optional<std::string>("b"));
  // A geometry alone is enough for a config; the location stays absent without causing a refusal.
  EXPECT_FALSE(parsed->config->location.has_value());
}

TEST(ValidityColumnTypes, BoundsInAnyCaseAreStoredAsDatetimes) {
  auto parsed = parse_validity_column_types({{"f", "validFrom"}, {"t", "VALIDTO"}, {"x", "Int64"}});
  ASSERT_TRUE(parsed.ok());
  const ColumnTypePairs expected = {{"f", "datetime"}, {"t", "datetime"}, {"x", "Int64"}};
  EXPECT_EQ(parsed->pairs, expected);
  EXPECT_EQ(parsed->columns, std::make_optional(std::make_pair(std::string("f"), std::string("t"))));
  // One bound alone is refused, whereas a list with neither succeeds and leaves the columns empty.
  auto half = parse_validity_column_types({{"f", "validFrom"}});
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.message(),
            "Incomplete temporal config: both 'validFrom' and 'validTo' column types must be specified.");
}

}  // namespace
}  // namespace tessel::mutation::column_type_words_test
