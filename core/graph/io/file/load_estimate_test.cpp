/*
 * Checks the size formatting, the ceiling test and the refusal text on estimates filled in by
 * hand, so no graph file or metadata head is needed. The second test reuses one estimate and
 * clears its index term partway, so the order of its checks matters. Messages are compared with
 * the full text or with long pieces of it, and a change of wording in the error has to be repeated
 * here.
 */
#include "graph/io/file/load_estimate.h"

#include <gtest/gtest.h>

namespace tessel::graph_file {
namespace {

TEST(LoadEstimate, ByteSizes) {
  // The cases sit on both sides of each change of unit. UINT64_MAX prints as a round figure
  // because the conversion to double rounds it up to 2^64, and 2^64 / 2^30 = 2^34 = 17179869184.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {{0, "0 B"},
                                                                    {1023, "1023 B"},
                                                                    {1024, "1 KB"},
                                                                    {1048575, "1023 KB"},
                                                                    {1048576, "1 MB"},
                                                                    {1073741823, "1023 MB"},
                                                                    {1073741824, "1.0 GB"},
                                                                    {1610612736, "1.5 GB"},
                                                                    {UINT64_MAX, "17179869184.0 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(LoadEstimate, CeilingAndRefusalText) {
  LoadEstimate e;
  e.section_heap_bytes = 120000;
  e.transient_peak_bytes = 90000;
  e.index_rebuild_bytes = 10000;
  e.node_rows = 1000;
  e.declared_indexes = 1;
  EXPECT_EQ(e.total_settled_bytes(), 130000u);
  EXPECT_EQ(e.total_peak_bytes(), 220000u);
  // Both ceilings are met exactly: 120000 + 90000 + 10000 = 220000, and 210000 once the index term
  // is left out.
  EXPECT_TRUE(check_load_ceiling(e, 220000, false).ok());
  EXPECT_TRUE(check_load_ceiling(e, 210000, true).ok());
  auto refused = check_load_ceiling(e, 219999, false);
  ASSERT_FALSE(refused.ok());
  const auto* io = refused.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::OutOfMemory);
  // The estimate of 220000 and the ceiling of 219999 both print as 214 KB, since sizes are
  // truncated, so the text shows equal figures for a load that is one byte over.
  EXPECT_EQ(io->error.message,
            "loading this .tqz is estimated to peak at 214 KB of memory, over the 214 KB ceiling this load was given "
            "(LoadOptions::max_load_bytes / TESSEL_MAX_LOAD_MB). Nothing was decompressed. Estimated terms: 117 KB "
            "for the graph's 1000 node rows and their columns, 9 KB to rebuild the 1 declared index(es), and 87 KB "
            "held transiently while the largest section decompresses. Two ways forward: raise the ceiling, or load "
            "with defer_index_rebuild, which records the file's declared indexes instead of building them \xe2\x80\x94 "
            "that removes the 9 KB index term (measured \xe2\x88\x92"
            "42.8% settled footprint on a 500k-row "
            "four-index fixture) at the price of a scan where an indexed lookup would have run, and a one-time build "
            "on the first write. This is an ESTIMATE read from the file's metadata head, not a measurement: it ran "
            "0.56\xc3\x97\xe2\x80\x93"
            "1.30\xc3\x97 of measured settled footprint across the calibration fixtures and "
            "errs high on the peak, so it can refuse a load that would have fitted.");

  // One byte under the deferred total of 210000.
  auto deferred = check_load_ceiling(e, 209999, true);
  ASSERT_FALSE(deferred.ok());
  std::string text = deferred.error().as<GraphError::FileIo>()->error.message;
  EXPECT_EQ(text.find("to rebuild the"), std::string::npos);
  EXPECT_NE(text.find("decompresses. The index rebuild is already deferred, so the way forward is to raise the "
                      "ceiling \xe2\x80\x94 what remains is the graph itself. This is an ESTIMATE"),
            std::string::npos)
      << text;

  // Without declared indexes the text is the deferred one, even when not deferring.
  e.index_rebuild_bytes = 0;
  // Called directly, without a comparison, so the ceiling of 1 is merely a number to print.
  std::string none = load_memory_limit_error(e, 1, false).as<GraphError::FileIo>()->error.message;
  EXPECT_NE(none.find("already deferred"), std::string::npos);

  // The heap term is one short of the maximum, so adding either 5 overflows. A wrapped total would
  // be 8; the clamped one equals the ceiling and passes.
  LoadEstimate huge;
  huge.section_heap_bytes = UINT64_MAX - 1;
  huge.transient_peak_bytes = 5;
  huge.index_rebuild_bytes = 5;
  EXPECT_EQ(huge.total_peak_bytes(), UINT64_MAX);
  EXPECT_TRUE(check_load_ceiling(huge, UINT64_MAX, false).ok());
}

}  // namespace
}  // namespace tessel::graph_file
