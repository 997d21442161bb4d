#include "graph/io/blueprint/build_report.h"

#include <gtest/gtest.h>

namespace tessel::blueprint {
namespace {

TEST(AdvisorySummary, KeepsTheFirstHundredByGroupAndCountsAll) {
  EXPECT_TRUE(summarise_advisories({}).kept.empty());
  EXPECT_TRUE(summarise_advisories({}).counts.empty());

  std::vector<Advisory> all;
  for (int i = 0; i < 150; ++i)
    all.push_back({std::to_string(i), "c", i % 2 == 0 ? DiagnosticGroup::DataShape : DiagnosticGroup::Stubs});
  const AdvisorySummary s = summarise_advisories(all);
  ASSERT_EQ(s.kept.size(), 100u);
  // The 75 stubs first (odd inputs, in input order), then data_shape.
  EXPECT_EQ(s.kept[0].message, "1");
  EXPECT_EQ(s.kept[74].message, "149");
  EXPECT_EQ(s.kept[75].message, "0");
  EXPECT_EQ(s.kept[99].message, "48");
  EXPECT_EQ(s.counts, (std::map<DiagnosticGroup, std::uint64_t>{{DiagnosticGroup::Stubs, 75},
                                                                 {DiagnosticGroup::DataShape, 75}}));
}

}  // namespace
}  // namespace tessel::blueprint
