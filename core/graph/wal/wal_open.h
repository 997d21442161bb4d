// Opening the write-ahead log for appending.
//
// Before a durable owner may append, the log must end exactly at its last
// intact frame, carry the current version byte, and be the very file that
// recovery read. Only a tail is repaired: a torn tail is cut off (saved aside
// first when it is not all zero), and a log with damage that has data after
// it is copied whole to a quarantine sibling before it is cut back to its
// valid prefix. A file that changed since recovery, or that is not a log, is
// refused rather than guessed at.
//
// Siblings set aside are named by the log's file name, a dot and a tag
// ("quarantine-<UTC stamp>" or "torn-<UTC stamp>-at-<offset>"), with "-1",
// "-2", ... appended when the name is taken; they are created exclusively,
// flushed, and their directory entry flushed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "datatypes/result.h"
#include "graph/wal/wal_reader.h"
#include "graph/wal/wal_writer.h"
#include "platform/file_system.h"

namespace tessel::wal {

// Which file a handle points at, and how it looked when recovery read it.
using platform::FileIdentity;
Result<FileIdentity> file_identity(int fd);

// A recovery read of this log just finished: what it found, and its handle,
// still open.
struct AfterRecovery {
  ScanReport scan;
  FileIdentity seen;
  platform::File read_handle;
};
struct CreateIfMissing {};
// No log existed at recovery; the file must still not exist.
struct CreateNew {};
using RecoveredScan = std::variant<AfterRecovery, CreateIfMissing, CreateNew>;

// Builds the after-recovery record from a finished scan and its read handle.
Result<RecoveredScan> recovered_scan(ScanReport scan, platform::File read_handle);

Result<WalWriter> open_log_for_append(const std::string& path, bool skip_barrier, RecoveredScan identity);

// The current UTC time as "%Y%m%dT%H%M%SZ".
std::string utc_stamp();

// Copies [start, start + count) of the log into a new sibling tagged `tag`;
// gives the copy's path.
Result<std::string> copy_log_range(int fd, const std::string& path, const std::string& tag, std::uint64_t start,
                                   std::uint64_t count);

}  // namespace tessel::wal
