// The label journal of a bulk load: an append-only file of (Q-number,
// label) records written while entities stream past, read back once to
// learn the labels of the Q-numbers that turned out to name node types.
//
// Record: Q-number u32, label length u16, label bytes (little-endian, no
// header). Labels over 65,535 bytes are cut at a character boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/message_or.h"

namespace tessel::ntriples {

inline constexpr std::size_t kMaxJournalLabel = 65535;

class LabelJournalWriter {
 public:
  LabelJournalWriter() = default;
  LabelJournalWriter(LabelJournalWriter&&) noexcept;
  LabelJournalWriter& operator=(LabelJournalWriter&&) noexcept;
  ~LabelJournalWriter();

  // Creates the file, which must not exist yet; never through a link.
  static MessageOr<LabelJournalWriter> create(const std::string& path);

  MessageOr<void> append(std::uint32_t q_number, std::string_view label);
  // Flushes, syncs and closes.
  MessageOr<void> finish();

  std::uint64_t truncated() const { return truncated_; }
  const std::string& path() const { return path_; }

 private:
  MessageOr<void> flush();

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  std::uint64_t truncated_ = 0;
};

struct JournalLabels {
  absl::flat_hash_map<std::uint32_t, std::string> labels;  // the wanted Q-numbers only; the last record wins
  std::vector<std::string> notes;                          // torn records and read failures
};

// Reads the labels of the wanted Q-numbers. A torn record ends the read
// with a note and keeps what came before it; a read failure empties the map.
JournalLabels read_label_journal(const std::string& path, const absl::flat_hash_set<std::uint32_t>& wanted);

}  // namespace tessel::ntriples
