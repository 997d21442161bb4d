// A disk-mode directory: immutable generations under "generations/", the
// pointer "CURRENT" naming the one readers use, the writer lock
// ".tessel.lock", and the stage a save fills before it is published.
//
// A published generation is never written again. A save writes a stage,
// flushes every file and directory of it, renames it to its generation name,
// then replaces CURRENT through a flushed temporary file and a rename, and
// flushes the root. A crash at any point leaves CURRENT naming the old or the
// new complete generation.
//
// Readers hold a shared flock on each generation directory they read from;
// pruning removes an old generation only when it gets the exclusive lock at
// once, so nothing another process (or handle) still reads is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "platform/file_system.h"

namespace tessel::disk {

inline constexpr std::string_view kLockFile = ".tessel.lock";
inline constexpr std::string_view kStagePrefix = ".stage-";

struct ResolvedGeneration {
  std::uint64_t number = 0;
  std::string dir;  // ROOT/generations/GEN
};

// The generation CURRENT names. None when CURRENT cannot be looked up (a
// directory without one); an invalid-data error when it is not one generation
// name and one line feed, or names a generation without "metadata.json".
Result<std::optional<ResolvedGeneration>> resolve_current_generation(const std::string& root);

// A shared flock on a generation directory, held while its files are read
// or mapped; released when the last holder lets go.
class GenerationPin {
 public:
  static Result<std::shared_ptr<GenerationPin>> take(const std::string& generation_dir);
  const std::string& dir() const { return dir_; }

 private:
  GenerationPin(std::string dir, platform::File fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  std::string dir_;
  platform::File fd_;
};

struct GenerationStage {
  std::string root;
  std::string stage_dir;
  std::string final_dir;
  std::string name;
  std::uint64_t number = 0;
  std::optional<std::string> previous_dir;
};

// Creates ROOT and ROOT/generations, removes stages whose process is gone,
// and opens a stage (created exclusively, never adopted) for the generation
// after the highest number on disk. REQUIRES: the caller holds the writer lock.
Result<GenerationStage> begin_generation(const std::string& root);

// Records the checksum of every file of the stage in its "checksums.txt"
// (file_checksums.h), flushes the stage (files, then directories, the stage
// last), renames it to its generation name, flushes "generations", points
// CURRENT at it through a flushed temporary file and a rename, and flushes
// the root. Refuses a stage without both completion markers.
Result<std::string> publish_generation(const GenerationStage& stage);

// Publishes the older flat layout, whose files the caller has already
// written into root itself: writes the metadata bytes to root/metadata.json
// (created or truncated in place), then retires root/CURRENT so that the
// directory resolves to its own files, flushing the root when a pointer was
// removed. Errors: "Failed to publish graph metadata: {}" and "Failed to
// retire the previous generation pointer: {}".
MessageOr<void> publish_flat_metadata(const std::string& root, std::string_view metadata_json);

// Writes bytes to dir/name through a new temporary file (O_EXCL|O_NOFOLLOW),
// flushed and renamed over the name. The caller flushes the directory.
Result<void> write_file_replacing(const std::string& dir, std::string_view name, std::string_view bytes);

// The same for bytes appended a piece at a time through a 1 MiB buffer:
// commit() flushes the temporary file and renames it over the name; a file
// dropped without a commit (or whose commit failed) removes its temporary
// file.
class ReplacingFile {
 public:
  static Result<ReplacingFile> create(const std::string& dir, std::string_view name);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Result<void> append(std::string_view bytes);
  Result<void> commit();

 private:
  ReplacingFile(std::string tmp, std::string target, platform::File file);
  Result<void> drain();

  std::string tmp_, target_;
  platform::File file_;
  std::string buffer_;
};

// TESSEL_KEEP_GENERATIONS: none keeps all ("all"), else a count (default 1).
std::optional<std::uint64_t> keep_generations_from_env();

struct PruneReport {
  std::vector<std::uint64_t> removed, in_use, failed;
};
// Removes generations older than the current one beyond the newest `keep`
// of them, skipping every one whose exclusive flock is not granted at once.
PruneReport prune_generations(const std::string& root, std::optional<std::uint64_t> keep);

// The writer lock of one directory, held through an exclusive flock of
// ROOT/.tessel.lock, shared by every copy of the graph that took it.
struct WriterLock {
  std::string root;
  std::mutex mutex;  // held by a save from its authority check to its end
  platform::File file;
  bool active = true;
};

// Shared by a graph and all its copies: the lock most recently taken and
// whether ownership has ended (the graph was closed).
struct WriterOwnership {
  std::mutex mutex;
  std::weak_ptr<WriterLock> lock;
  bool ended = false;
};

// A new graph's slot for the lock it will take: no lock yet, not ended.
std::shared_ptr<WriterOwnership> new_weak_slot();

// The lock of `root` for this ownership: the one it holds when still active,
// else a new one (would-block "disk graph {} already has an active writer:
// {}" when another holder has it; permission-denied "disk writer ownership
// has ended" after close).
Result<std::shared_ptr<WriterLock>> acquire_writer_lock(WriterOwnership& owner, const std::string& root);

// Ends ownership: the lock file is released at once.
void end_writer_ownership(WriterOwnership& owner);

// Lets the lock file go at once, for a holder that can no longer publish
// into the directory (a stale handle); a later write takes a new lock.
// REQUIRES: the caller holds lock.mutex.
void release_writer_lock_locked(WriterLock& lock);

}  // namespace tessel::disk
