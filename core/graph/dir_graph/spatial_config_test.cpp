/*
 * Checks the JSON text of spatial configurations, that reading it back restores an equal value,
 * and that setting a configuration on a graph replaces the previous one as a whole.
 */
#include <gtest/gtest.h>

#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/spatial_config.h"
#include "graph/io/file/metadata/metadata_read.h"

namespace tessel {
namespace {

// Fixes the exact text first, then round-trips each shape of configuration.
TEST(SpatialConfigRecord, TextMembersInOrderAndReadBack) {
  SpatialConfig location_only;
  location_only.location = {{"lat", "lon"}};
  EXPECT_EQ(spatial_config_text(location_only), R"({"location":["lat","lon"]})");
  SpatialConfig shaped;
  shaped.geometry = "wkt";
  // The quote inside the name checks that strings are escaped in the text.
  shaped.shapes = {{"zone", "z\"1"}};
  EXPECT_EQ(spatial_config_text(shaped), R"({"geometry":"wkt","shapes":{"zone":"z\"1"}})");
  EXPECT_EQ(spatial_config_text(SpatialConfig{}), "{}");

  SpatialConfig full = shaped;
  full.location = {{"a", "b"}};
  // Keys are given out of order; equality after reading back does not depend on that order.
  full.points = {{"top", {"t1", "t2"}}, {"base", {"b1", "b2"}}};
  for (const SpatialConfig& c : {location_only, shaped, full, SpatialConfig{}}) {
    auto back = metadata::read_spatial_config_text(spatial_config_text(c));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, c);
  }
  // A location needs both property names, and text after the closing brace must be refused.
  EXPECT_FALSE(metadata::read_spatial_config_text(R"({"location":["lat"]})").ok());
  EXPECT_FALSE(metadata::read_spatial_config_text("{} x").ok());
}

// The two configurations set different members, so a merge would leave the old location visible.
TEST(SpatialConfigRecord, InstallingReplacesWholeWithoutCapture) {
  DirGraph g = DirGraph::create();
  SpatialConfig first;
  first.location = {{"lat", "lon"}};
  set_spatial_config(g, "Well", first);
  SpatialConfig second;
  second.geometry = "outline";
  set_spatial_config(g, "Well", second);
  ASSERT_EQ(g.spatial_configs.size(), 1u);
  EXPECT_FALSE(g.spatial_configs.at("Well").location);
  EXPECT_EQ(g.spatial_configs.at("Well").geometry, "outline");
  set_spatial_config(g, "Well", SpatialConfig{});  // the empty record still replaces
  EXPECT_EQ(g.spatial_configs.at("Well"), SpatialConfig{});
}

}  // namespace
}  // namespace tessel
