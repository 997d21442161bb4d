/*
 * Runs stub_diagnostics over four types that cover an undeclared label, a zero count, a label the
 * graph declares and one only this thread declares, then checks codes, order and exact messages.
 */
#include "graph/mutation/connection_stubs.h"

#include <gtest/gtest.h>

namespace tessel::mutation::connection_stubs_test {
namespace {

TEST(ConnectionStubsTest, OneRecordPerTypeWithStubsWordedByDeclaration) {
  auto graph_declares = [](std::string_view label) { return label == "Shift"; };
  // B's zero count yields no record, so Shift lands at index 1 and Planned at index 2.
  const StubCounts counts = {{"A", 3}, {"B", 0}, {"Shift", 2}, {"Planned", 1}};
  const auto previous = set_declared_labels({"Planned"});
  auto notes = stub_diagnostics(counts, "WORKS", graph_declares);
  // Restored before the assertions, since a failing ASSERT returns from the test at once and would
  // leave Planned declared for later tests on this thread.
  set_declared_labels(previous);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].code, "stubs_vivified");
  EXPECT_EQ(notes[0].message,
            "3 stub node(s) vivified for missing 'WORKS' endpoints of type 'A' — call purge_provisional() to drop "
            "any left unpromoted.");
  EXPECT_EQ(notes[0].level, 1);
  EXPECT_EQ(notes[1].code, "stubs_on_declared_label");
  EXPECT_EQ(notes[1].message,
            "2 stub node(s) vivified for missing 'WORKS' endpoints on declared label 'Shift' carry no bounds and are "
            "valid at every instant until promoted (call purge_provisional() to drop any left unpromoted).");
  EXPECT_EQ(notes[2].code, "stubs_on_declared_label") << "declared by this thread's build";
  // Restored: the thread no longer declares Planned.
  EXPECT_EQ(stub_diagnostics({{"Planned", 1}}, "WORKS", {})[0].code, "stubs_vivified");
}

}  // namespace
}  // namespace tessel::mutation::connection_stubs_test
