// The property log of a bulk build ("properties.log.zst"): one zstd stream
// (level 1) whose bytes are "TPRL", the version byte 2, and one record per
// logged entity:
//   u64 type key (the InternedKey of the node type name at logging time)
//   u32 node index
//   u32 payload length N (at most 268,435,456)
//   N bytes of postcard: the id value, the title value, a varint count and
//   per property a varint key and the value.
// The reader consumes every payload exactly and refuses frames that need a
// window above 2^26 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::ntriples {

inline constexpr std::string_view kPropertyLogFile = "properties.log.zst";
inline constexpr std::uint32_t kMaxLogPayload = 268435456;

struct PropertyLogRecord {
  InternedKey type_key;
  std::uint32_t node = 0;
  Value id;
  Value title;
  std::vector<std::pair<InternedKey, Value>> properties;
};

class PropertyLogWriter {
 public:
  PropertyLogWriter();
  PropertyLogWriter(PropertyLogWriter&&) noexcept;
  PropertyLogWriter& operator=(PropertyLogWriter&&) noexcept;
  ~PropertyLogWriter();

  // Creates the file (it must not exist; no link is followed) and writes
  // the header. Errors: "Failed to create property log: ..."
  static MessageOr<PropertyLogWriter> create(const std::string& path);
  // Errors: "Property log write failed: ..."
  MessageOr<void> append(const PropertyLogRecord& record);
  // Ends the stream and closes the file. Errors: "Failed to finish property log: ..."
  MessageOr<void> finish();

  std::uint64_t records() const { return records_; }
  const std::string& path() const { return path_; }

 private:
  struct State;
  MessageOr<void> write_compressed(const void* data, std::size_t size, bool end);
  MessageOr<void> flush_file();

  std::unique_ptr<State> state_;
  std::string path_;
  std::uint64_t records_ = 0;
};

class PropertyLogReader {
 public:
  PropertyLogReader();
  PropertyLogReader(PropertyLogReader&&) noexcept;
  PropertyLogReader& operator=(PropertyLogReader&&) noexcept;
  ~PropertyLogReader();

  // Opens the log and checks its header: "unversioned or truncated property
  // log; rebuild the N-Triples graph", "unversioned property log; rebuild
  // the N-Triples graph", the retired-format text for version 1, or
  // "unsupported property-log format version {}".
  static MessageOr<PropertyLogReader> open(const std::string& path);
  // The next record; none at the end of the log.
  MessageOr<std::optional<PropertyLogRecord>> next();

 private:
  struct State;
  // Reads exactly n bytes; fewer only at the end of the stream.
  MessageOr<std::size_t> read(void* out, std::size_t n);

  std::unique_ptr<State> state_;
};

}  // namespace tessel::ntriples
