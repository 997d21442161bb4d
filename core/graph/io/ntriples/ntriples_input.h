// The decoded bytes of an N-Triples dump, chosen by the file name: ".bz2"
// (every stream; a file of several streams is decoded on several threads and
// handed on in file order), ".gz" (its first member), ".zst"/".zstd", anything
// else read as it is. Suffixes are compared case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::ntriples {

class NTriplesInput {
 public:
  NTriplesInput(NTriplesInput&&) noexcept;
  NTriplesInput& operator=(NTriplesInput&&) noexcept;
  ~NTriplesInput();

  // Failures: "Cannot open {path}: {reason}", "zstd decoder error: {}".
  static MessageOr<NTriplesInput> open(const std::string& path);

  // Fills the front of the buffer; 0 at the end of the input.
  MessageOr<std::size_t> read(char* buffer, std::size_t size);

  struct State;

 private:
  explicit NTriplesInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Offsets of the bzip2 stream headers ("BZh" + level digit + block or end
// magic) in file order; past the first GiB only when it held more than one.
MessageOr<std::vector<std::uint64_t>> scan_bz2_streams(const std::string& path);

}  // namespace tessel::ntriples
