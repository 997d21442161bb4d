/*
 * Turns a file's metadata head into a memory estimate and holds it against a ceiling before
 * anything is decompressed. compute_load_estimate prices rows and index entries from the column
 * type words and takes the stored section sizes into account; check_load_ceiling picks the total
 * that fits the chosen index mode and, when it is over, returns the refusal with its explanation.
 * Byte sums saturate at UINT64_MAX, so absurd counts in a head give a huge estimate and not a
 * small wrapped one.
 */
#include "graph/io/file/load_estimate.h"

#include <algorithm>

#include <fmt/format.h>

#include "graph/io/file/container_head.h"
#include "graph/io/file/metadata/file_metadata.h"
#include "graph/io/file/metadata_head.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  // The builtin returns true when the exact sum does not fit; the wrapped value left in out is
  // then discarded.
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

// Without deferral this equals total_peak_bytes(): saturating sums of unsigned terms come out the
// same in any order.
std::uint64_t LoadEstimate::ceiling_total(bool defer_index_rebuild) const {
  std::uint64_t total = saturating_add(section_heap_bytes, transient_peak_bytes);
  return defer_index_rebuild ? total : saturating_add(total, index_rebuild_bytes);
}

// Below a gigabyte the division truncates, so 130000 bytes print as 126 KB and different sizes can
// share one text.
std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{} KB", n / 1024);
  if (n < 1073741824) return fmt::format("{} MB", n / 1048576);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
}

// Only builds the error; whether the estimate really is over the ceiling is for the caller to
// decide.
GraphError load_memory_limit_error(const LoadEstimate& e, std::uint64_t ceiling, bool defer_index_rebuild) {
  std::string m = fmt::format(
      "loading this .tqz is estimated to peak at {} of memory, over the {} ceiling this load was given "
      "(LoadOptions::max_load_bytes / {}). Nothing was decompressed. Estimated terms: {} for the graph's {} node "
      "rows and their columns",
      format_byte_size(e.ceiling_total(defer_index_rebuild)), format_byte_size(ceiling), kMaxLoadMbVariable,
      format_byte_size(e.section_heap_bytes), e.node_rows);
  // Governs both the index clause and the advice to defer, so deferral is offered only where it
  // would lower the total.
  const bool index_term = !defer_index_rebuild && e.index_rebuild_bytes != 0;
  if (index_term) {
    m += fmt::format(", {} to rebuild the {} declared index(es)", format_byte_size(e.index_rebuild_bytes),
                     e.declared_indexes);
  }
  m += fmt::format(", and {} held transiently while the largest section decompresses. ",
                   format_byte_size(e.transient_peak_bytes));
  if (index_term) {
    // The literal is broken after \x92 because a hex escape takes in all hex digits that follow,
    // and the 42 would become part of it. The same holds for \x93 before 1.30 further down.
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

namespace {

// Widths of one value: in the heap of a loaded column, and in an index entry.
bool is_fixed_word(std::string_view word) {
  return word == "date" || word == "int64" || word == "float64" || word == "uniqueid";
}
// Any word not listed, known or not, gets the widest figure, 40.
std::uint64_t heap_width(std::string_view word) {
  if (word == "bool") return 8;
  return is_fixed_word(word) ? 16 : 40;
}
// A null word stands for a type or property the head does not describe. It is priced at the
// widest, so a gap raises the estimate and never lowers it.
std::uint64_t index_width(const std::string* word) {
  if (word == nullptr) return 48;
  return *word == "bool" || is_fixed_word(*word) ? 16 : 48;
}

// A linear search in which the first section of that name wins. The pointer leads into the
// caller's span and is valid only as long as that is.
const metadata::PortableColumnSection* section_of(std::span<const metadata::PortableColumnSection> sections,
                                                  std::string_view type) {
  for (const auto& s : sections) {
    if (s.type_name == type) return &s;
  }
  return nullptr;
}

const std::string* column_word(const metadata::PortableColumnSection* section, const std::string& property) {
  if (section == nullptr) return nullptr;
  auto found = section->columns.find(property);
  return found == section->columns.end() ? nullptr : &found->second;
}

}  // namespace

std::uint64_t index_row_bytes(std::span<const metadata::PortableColumnSection> sections, std::string_view type,
                              std::span<const std::string> properties) {
  const metadata::PortableColumnSection* section = section_of(sections, type);
  std::uint64_t b = properties.size() >= 2 ? 24 : 0;
  for (const std::string& p : properties) b = saturating_add(b, index_width(column_word(section, p)));
  // One int64 property gives 16 / 8 + 8 = 10 bytes a row; two undescribed ones give (24 + 96) / 8
  // + 8 = 23.
  return b / 8 + 8;
}

LoadEstimate compute_load_estimate(const metadata::FileMetadata& head) {
  LoadEstimate e;
  std::uint64_t columns = 0;
  std::uint64_t stored = head.topology_compressed_size;
  std::uint64_t largest = head.topology_compressed_size;
  for (const auto& s : head.column_sections) {
    // Each row costs 64 bytes plus its columns: with one int64 and one column of an unlisted word
    // that is 64 + 16 + 40 = 120, or 120000 bytes for 1000 rows.
    std::uint64_t per_row = 64;
    for (const auto& [name, word] : s.columns) per_row = saturating_add(per_row, heap_width(word));
    columns = saturating_add(columns, saturating_mul(s.row_count, per_row));
    e.node_rows = saturating_add(e.node_rows, s.row_count);
    stored = saturating_add(stored, s.compressed_size);
    largest = std::max(largest, s.compressed_size);
  }
  // These sections have no row pricing here and count through their compressed size alone.
  for (std::uint64_t size :
       {head.embeddings_compressed_size, head.edge_embeddings_compressed_size, head.timeseries_compressed_size,
        head.secondary_labels_compressed_size, head.vector_index_compressed_size, head.text_index_compressed_size,
        head.edge_vector_index_compressed_size, head.edge_text_index_compressed_size}) {
    stored = saturating_add(stored, size);
    largest = std::max(largest, size);
  }
  // Keeps the heap term from falling below the total compressed size, as it otherwise would for a
  // file with few rows and large embeddings.
  e.section_heap_bytes = std::max(columns, stored);
  // Four and a half times the largest section, so 20000 bytes give 90000. The 128-bit product
  // cannot wrap at the multiplication by 9, which leaves the clamp a true value to test.
  const unsigned __int128 peak = static_cast<unsigned __int128>(largest) * 9 / 2;
  e.transient_peak_bytes = peak > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(peak);

  std::span<const metadata::PortableColumnSection> sections(head.column_sections);
  auto rows_of = [&](std::string_view type) -> std::uint64_t {
    const auto* s = section_of(sections, type);
    return s == nullptr ? 0 : s->row_count;
  };
  // An index on a type without a section has 0 rows: it adds no bytes but is still counted as
  // declared.
  auto add = [&](std::uint64_t rows, std::uint64_t bytes) {
    e.index_rebuild_bytes = saturating_add(e.index_rebuild_bytes, saturating_mul(rows, bytes));
    ++e.declared_indexes;
  };
  for (const auto* list : {&head.property_index_keys, &head.range_index_keys}) {
    for (const auto& [type, property] : *list) {
      add(rows_of(type), index_row_bytes(sections, type, std::span<const std::string>(&property, 1)));
    }
  }
  for (const auto& [type, properties] : head.composite_index_keys) {
    add(rows_of(type), index_row_bytes(sections, type, properties));
  }
  for (const auto& [type, properties] : head.unique_constraint_keys) {
    const auto* section = section_of(sections, type);
    // Unique constraints are priced apart from index_row_bytes, with a base of 72 and full widths
    // that are not divided by 8. One int64 property costs 72 + 16 = 88 bytes a row, against 10 for
    // a plain index.
    std::uint64_t per_row = 72;
    for (const std::string& p : properties) {
      const std::string* word = column_word(section, p);
      per_row = saturating_add(per_row, word != nullptr && (*word == "bool" || is_fixed_word(*word)) ? 16 : 48);
    }
    add(rows_of(type), per_row);
  }
  return e;
}

Result<LoadEstimate> estimate_load_memory_file(const std::string& path) {
  // A path that cannot be examined is not refused here; it goes on to read_metadata_head, which
  // has to report the failure.
  if (auto st = platform::file_system().stat(path); st.ok() && st->is_directory) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidInput,
        fmt::format("'{}' is a disk-mode graph directory, not a portable .tqz. Load memory is estimated from a "
                    ".tqz's metadata head; a disk graph keeps its columns and indexes on disk and never rebuilds them "
                    "at load, so the terms this reports would not describe it.",
                    path)));
  }
  metadata::FileMetadata head = TESSEL_TRY(read_metadata_head(path));
  return compute_load_estimate(head);
}

Result<void> check_load_ceiling(const LoadEstimate& estimate, std::uint64_t ceiling, bool defer_index_rebuild) {
  // A total that has saturated gets past no ceiling except UINT64_MAX itself.
  if (estimate.ceiling_total(defer_index_rebuild) > ceiling) {
    return load_memory_limit_error(estimate, ceiling, defer_index_rebuild);
  }
  return ok();
}

}  // namespace tessel::graph_file
