// The compressed-sparse-row arrays of a graph whose relationships are those
// of an earlier build plus some appended since, made from that build's
// arrays instead of from every relationship again: the appended records are
// built into arrays of their own (by the CSR build, whatever algorithm the
// environment names), and the two are merged node by node into the four
// files, read through their mappings and written sequentially. The files are
// byte for byte those a whole build writes (each range by connection type,
// then relationship index: an earlier relationship's index is below every
// appended one's).
//
// Invariant the merge rests on: a whole build's arrays depend only on the
// node bound and the endpoint records. The base holds when the records it was
// built from are still the first records, unchanged, and none of them has an
// end between the base's node bound and the new one (such an end would enter
// a range the base left it out of).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "datatypes/result.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::disk {

// The arrays of an earlier build, mapped read-only: its node bound, the
// endpoint records it was built from and its four CSR files. A null map is
// an array of no entries.
struct CsrBase {
  std::uint32_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t out_total = 0, in_total = 0;
  std::shared_ptr<const indexes::MappedFile> endpoints, out_offsets, out_edges, in_offsets, in_edges;
};

// The arrays of the one-segment generation (or arrays written ahead) in
// `dir`; none when it holds no such arrays or they do not read back.
std::optional<CsrBase> open_csr_base(const std::string& dir);

// Whether the base's records are the first of `endpoints`, unchanged, with no
// end in [base.nodes, nodes), and `nodes` is not below the base's bound.
bool csr_base_holds(const CsrBase& base, std::span<const EdgeEndpoints> endpoints, std::uint32_t nodes);

// The same files and arrays as build_csr_files(endpoints, count, nodes,
// array_dir, config), from `base` and records [base.edges, count). Its work
// files ("_csr_merge_<ns>" in array_dir) are gone after a merge that
// succeeded; one that failed leaves them and returns the error. REQUIRES:
// csr_base_holds(base, first count records, nodes).
Result<CsrBuild> merge_csr_files(const storage::MmapOrVec<EdgeEndpoints>& endpoints, std::uint64_t count,
                                 std::uint32_t nodes, const CsrBase& base, const std::string& array_dir,
                                 const CsrBuildConfig& config);

}  // namespace tessel::disk
