#include "graph/io/file/load_estimate.h"

#include <fmt/format.h>

namespace tessel::graph_file {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t LoadEstimate::total_settled_bytes() const {
  return saturating_add(section_heap_bytes, index_rebuild_bytes);
}

std::uint64_t LoadEstimate::total_peak_bytes() const {
  return saturating_add(total_settled_bytes(), transient_peak_bytes);
}

std::uint64_t LoadEstimate::ceiling_total(bool defer_index_rebuild) const {
  std::uint64_t total = saturating_add(section_heap_bytes, transient_peak_bytes);
  return defer_index_rebuild ? total : saturating_add(total, index_rebuild_bytes);
}

std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{} KB", n / 1024);
  if (n < 1073741824) return fmt::format("{} MB", n / 1048576);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
}

GraphError load_memory_limit_error(const LoadEstimate& e, std::uint64_t ceiling, bool defer_index_rebuild) {
  std::string m = fmt::format(
      "loading this .tqz is estimated to peak at {} of memory, over the {} ceiling this load was given "
      "(LoadOptions::max_load_bytes / {}). Nothing was decompressed. Estimated terms: {} for the graph's {} node "
      "rows and their columns",
      format_byte_size(e.ceiling_total(defer_index_rebuild)), format_byte_size(ceiling), kMaxLoadMbVariable,
      format_byte_size(e.section_heap_bytes), e.node_rows);
  const bool index_term = !defer_index_rebuild && e.index_rebuild_bytes != 0;
  if (index_term) {
    m += fmt::format(", {} to rebuild the {} declared index(es)", format_byte_size(e.index_rebuild_bytes),
                     e.declared_indexes);
  }
  m += fmt::format(", and {} held transiently while the largest section decompresses. ",
                   format_byte_size(e.transient_peak_bytes));
  if (index_term) {
    m += fmt::format(
        "Two ways forward: raise the ceiling, or load with defer_index_rebuild, which records the file's declared "
        "indexes instead of building them \xe2\x80\x94 that removes the {} index term (measured \xe2\x88\x92"
        "42.8% settled footprint on a 500k-row four-index fixture) at the price of a scan where an indexed lookup "
        "would have run, and a one-time build on the first write. ",
        format_byte_size(e.index_rebuild_bytes));
  } else {
    m += "The index rebuild is already deferred, so the way forward is to raise the ceiling \xe2\x80\x94 what "
         "remains is the graph itself. ";
  }
  m += "This is an ESTIMATE read from the file's metadata head, not a measurement: it ran 0.56\xc3\x97\xe2\x80\x93"
       "1.30\xc3\x97 of measured settled footprint across the calibration fixtures and errs high on the peak, so it "
       "can refuse a load that would have fitted.";
  return GraphError::file_io(IoError::with_kind(IoErrorKind::OutOfMemory, std::move(m)));
}

Result<void> check_load_ceiling(const LoadEstimate& estimate, std::uint64_t ceiling, bool defer_index_rebuild) {
  if (estimate.ceiling_total(defer_index_rebuild) > ceiling) {
    return load_memory_limit_error(estimate, ceiling, defer_index_rebuild);
  }
  return ok();
}

}  // namespace tessel::graph_file
