/*
 * Manages the life of generations on disk. begin_generation clears abandoned stages and makes a
 * new stage directory; once the caller has filled it, publish_generation records checksums,
 * flushes everything, renames the stage to its final name and replaces CURRENT, the file that
 * selects the generation readers resolve. prune_generations later removes older generations,
 * passing over those a GenerationPin holds locked. publish_flat_metadata goes the other way and
 * retires CURRENT. The writer lock, an flock on a file in the root, admits one writer at a time.
 */
#include "graph/storage/disk/generations.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/process_probe.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// The generator is one per thread, so no lock is needed. The names need not be unique:
// ReplacingFile::create opens exclusively and tries another on a clash.
std::string random_suffix(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  // `sizeof` counts the terminating zero of the array, hence the minus one: the index runs from 0
  // to 61.
  for (std::size_t i = 0; i < n; ++i) s.push_back(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
  return s;
}

// Every regular file of the tree and every directory (root first).
Result<void> list_tree(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs) {
  // Entered before its children, so the list read backwards has every directory after those inside
  // it; publish_generation relies on this.
  dirs.push_back(dir);
  auto names = TESSEL_TRY(platform::with_io_context(file_system().list_dir(dir), "listing", dir));
  for (const auto& name : names) {
    const std::string p = path_join(dir, name);
    // A link is looked at itself, not followed, so the walk stays inside the tree. Whatever is
    // neither a directory nor a regular file is left out of both lists.
    platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().lstat(p), "reading", p));
    if (st.is_directory)
      TESSEL_TRY(list_tree(p, files, dirs));
    else if (st.is_regular)
      files.push_back(p);
  }
  return ok();
}

// Flushes every file to stable storage. Each file's writeback is started
// before any flush waits, so that a flush waits for writes already under
// way, and the flushes after the first mostly find the journal commit that
// covers their file done; the flushes run side by side on the query pool.
// Files go in batches, so that at most a batch of them is open at once.
// The first failure in the files' order is returned, once every flush of
// its batch has returned.
Result<void> flush_files(const std::vector<std::string>& files) {
  constexpr std::size_t kBatch = 256;
  for (std::size_t from = 0; from < files.size(); from += kBatch) {
    // For 600 files the batches are 256, 256 and 88.
    const std::size_t n = std::min(kBatch, files.size() - from);
    std::vector<platform::File> open(n);
    // One slot per file: the parallel tasks write to different elements and need no lock.
    std::vector<std::optional<GraphError>> failed(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto f = platform::File::open(files[from + i], O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (!f.ok()) {
        failed[i] = std::move(f).error();
        continue;
      }
      open[i] = std::move(f).value();
#ifdef __linux__
      (void)::sync_file_range(open[i].fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    run_in_query_pool([&] {
      parallel_detail::for_each_range(n, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          // A file that could not be opened already has its error in `failed`; flushing has
          // nothing to work on.
          if (!open[i].is_open()) continue;
          if (auto flushed = file_system().fsync(open[i].fd()); !flushed.ok()) failed[i] = std::move(flushed).error();
        }
      });
    });
    // Scanned by index, so the error returned does not depend on which flush finished first. The
    // batch's files close when `open` goes out of scope.
    for (std::size_t i = 0; i < n; ++i)
      if (failed[i]) return platform::io_context(std::move(*failed[i]), "flushing", files[from + i]);
  }
  return ok();
}

// Removes a generation's tree. Its files are unlinked side by side on the
// query pool first (dropping a large file's cached pages and freeing its
// blocks is most of a removal), then the tree goes as before, which also
// takes any file an unlink left and reports what could not be removed.
Result<void> remove_generation_tree(const std::string& dir) {
  std::vector<std::string> files, dirs;
  // A failed listing is no reason to stop: the parallel unlinking is skipped and remove_tree does
  // all the work and reports.
  if (list_tree(dir, files, dirs).ok() && !files.empty()) {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(files.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) (void)file_system().unlink(files[i]);
      });
    });
  }
  return file_system().remove_tree(dir);
}

// Any failure of stat counts as "not a regular file", so a missing path simply gives false.
bool regular_file(const std::string& path) {
  auto st = file_system().stat(path);
  return st.ok() && st->is_regular;
}

// The pid of a ".stage-PID-NANOS" name.
std::optional<std::uint32_t> stage_pid(std::string_view name) {
  // ".stage-1234-99" gives 1234. At least one digit and a "-" after the digits are required; what
  // follows the "-" is not looked at.
  if (name.substr(0, kStagePrefix.size()) != kStagePrefix) return std::nullopt;
  name.remove_prefix(kStagePrefix.size());
  std::uint64_t pid = 0;
  std::size_t i = 0;
  // The bound on `pid` ends the loop as soon as the value leaves 32 bits, long before the 64-bit
  // sum could wrap; the check below then refuses it.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid <= UINT32_MAX; ++i)
    pid = pid * 10 + (name[i] - '0');
  if (i == 0 || i >= name.size() || name[i] != '-' || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

// Gives an empty optional for a root without CURRENT, and an error when CURRENT is there but
// malformed or names a generation that can't be read. Callers can thus tell a root with no
// generation selected from a broken one.
Result<std::optional<ResolvedGeneration>> resolve_current_generation(const std::string& root) {
  const std::string current = path_join(root, kCurrentFile);
  if (!file_system().stat(current).ok()) return std::optional<ResolvedGeneration>();
  std::string text = TESSEL_TRY(platform::read_file(current));
  if (text.empty() || text.back() != '\n')
    return disk_error(IoErrorKind::InvalidData, "CURRENT must end with one newline");
  // Only one newline is dropped. A second would stay in the text, make it 25 characters long and
  // be refused by parse_generation_dir_name.
  text.pop_back();
  // Tested ahead of the name's form, so a path in CURRENT gets its own message; the text is joined
  // to the generations directory further down.
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
      text.find("..") != std::string::npos)
    return disk_error(IoErrorKind::InvalidData, "CURRENT contains a path component");
  const std::uint64_t number = TESSEL_TRY(parse_generation_dir_name(text));
  const std::string dir = path_join(path_join(root, kGenerationsDir), text);
  auto st = file_system().stat(dir);
  // metadata.json is the completion marker: publish_generation refuses a stage without it, so a
  // directory lacking it is not a whole generation.
  if (!st.ok() || !st->is_directory || !regular_file(path_join(dir, "metadata.json"))) {
    std::string message = fmt::format("CURRENT selects incomplete or missing generation {}", text);
    // A published generation whose completion marker was lost: the marker's
    // name goes with the refusal.
    if (st.ok() && st->is_directory) {
      // An error here means the generation's checksum record lists the marker, or could not itself
      // be read; either reason is added to the message.
      if (auto lost = check_generation_file_absent(path_join(dir, "metadata.json")); !lost.ok()) {
        const auto* io = lost.error().as<GraphError::FileIo>();
        message += fmt::format(" ({})", io != nullptr ? io->error.message : lost.error().to_string());
      }
    }
    return disk_error(IoErrorKind::InvalidData, std::move(message));
  }
  return std::optional<ResolvedGeneration>(ResolvedGeneration{number, dir});
}

// The shared lock is taken on the generation directory itself and lasts as long as the pin keeps
// the descriptor. prune_generations asks for an exclusive lock on the same directory and passes
// over the generation when refused. Many readers can pin one generation together.
Result<std::shared_ptr<GenerationPin>> GenerationPin::take(const std::string& generation_dir) {
  platform::File fd = TESSEL_TRY(
      platform::with_io_context(platform::File::open(generation_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW),
                                "opening", generation_dir));
  TESSEL_TRY(platform::with_io_context(file_system().flock(fd.fd(), LOCK_SH), "locking", generation_dir));
  return std::shared_ptr<GenerationPin>(new GenerationPin(generation_dir, std::move(fd)));
}

// Prepares a save: removes stages left by dead processes, picks the next number and makes an empty
// stage. Stages bearing this process's own pid are removed as well, so two saves of one process
// into the same root must not overlap: the second would delete the stage of the first.
Result<GenerationStage> begin_generation(const std::string& root) {
  const std::string gens = path_join(root, kGenerationsDir);
  TESSEL_TRY(storage::create_dir_all(gens, 0777));
  auto names = TESSEL_TRY(platform::with_io_context(file_system().list_dir(gens), "listing", gens));
  for (const auto& name : names) {
    auto pid = stage_pid(name);
    if (!pid) continue;
    // A foreign stage goes only when its process is known to be gone; any other answer of the
    // probe leaves it in place.
    if (*pid != disk_workspace::own_pid() && disk_workspace::probe_process(*pid) != disk_workspace::ProcessProbe::Gone)
      continue;
    const std::string p = path_join(gens, name);
    auto st = file_system().lstat(p);
    // Only a real directory is removed; a link or file bearing a stage's name stays.
    if (st.ok() && st->is_directory) TESSEL_TRY(platform::with_io_context(file_system().remove_tree(p), "removing", p));
  }
  auto current = TESSEL_TRY(resolve_current_generation(root));
  // The number must exceed both CURRENT's and that of every generation directory present. A
  // publication that failed between the rename and the replacing of CURRENT leaves such a
  // directory: with CURRENT at 5 and a gen_…7 on disk, the next number is 8. An empty root starts
  // at 1.
  std::uint64_t highest = current ? current->number : 0;
  names = TESSEL_TRY(platform::with_io_context(file_system().list_dir(gens), "listing", gens));
  for (const auto& name : names) {
    auto n = parse_generation_dir_name(name);
    if (!n.ok()) continue;
    auto st = file_system().lstat(path_join(gens, name));
    if (st.ok() && st->is_directory) highest = std::max(highest, *n);
  }
  // One more would wrap to 0 and sort the new generation below all others.
  if (highest == UINT64_MAX) return disk_error(IoErrorKind::InvalidData, "generation counter exhausted");
  GenerationStage stage;
  stage.root = root;
  stage.number = highest + 1;
  stage.name = generation_dir_name(stage.number);
  stage.final_dir = path_join(gens, stage.name);
  // The generation CURRENT selects, which need not be the one with the highest number. Files
  // linked from it take over their recorded checksums at publication.
  if (current) stage.previous_dir = current->dir;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Placed beside the final directory, so that publishing is a single rename within one directory.
  // The pid in the name is what stage_pid reads when a later save cleans up.
  stage.stage_dir =
      path_join(gens, fmt::format("{}{}-{}", kStagePrefix, disk_workspace::own_pid(), nanos < 0 ? 0 : nanos));
  // Made here or refused: a directory or link planted at the name is never
  // adopted. Readers of other users see the generation it becomes.
  TESSEL_TRY(platform::with_io_context(file_system().mkdir(stage.stage_dir, 0777), "creating", stage.stage_dir));
  return stage;
}

// The temporary file is made in the target's own directory, so the rename in commit stays within
// one file system. Only a name clash is retried, up to 101 attempts in all; any other error is
// returned at once.
Result<ReplacingFile> ReplacingFile::create(const std::string& dir, std::string_view name) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = path_join(dir, ".tmp" + random_suffix(6));
    auto opened = platform::File::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (opened.ok()) return ReplacingFile(std::move(tmp), path_join(dir, name), std::move(opened).value());
    if (!has_io_kind(opened.error(), IoErrorKind::AlreadyExists) || attempt >= 100)
      return platform::io_context(std::move(opened).error(), "creating", tmp);
  }
}

ReplacingFile::ReplacingFile(std::string tmp, std::string target, platform::File file)
    : tmp_(std::move(tmp)), target_(std::move(target)), file_(std::move(file)) {}

// `tmp_` doubles as the mark of ownership. It is emptied explicitly, since a moved-from string
// need not be empty and the old object's destructor would then unlink the file the new one is
// writing.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : tmp_(std::exchange(other.tmp_, std::string())),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)) {}

// An empty `tmp_` means committed or moved from. Otherwise the file was given up: bytes still in
// the buffer are dropped, the descriptor is closed and the temporary file removed, while the
// target stays as it was.
ReplacingFile::~ReplacingFile() {
  if (tmp_.empty()) return;
  file_ = platform::File();
  (void)file_system().unlink(tmp_);
}

Result<void> ReplacingFile::drain() {
  if (buffer_.empty()) return ok();
  TESSEL_TRY(
      platform::with_io_context(file_system().write_all(file_.fd(), buffer_.data(), buffer_.size()), "writing", tmp_));
  buffer_.clear();
  return ok();
}

// Small pieces gather in a buffer of 1 MiB. With 700 KiB waiting, a piece of 400 KiB would not
// fit: the 700 are written first and the 400 then wait in the buffer.
Result<void> ReplacingFile::append(std::string_view bytes) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
  if (buffer_.size() + bytes.size() > kBuffer) TESSEL_TRY(drain());
  // Pieces of a whole buffer or more bypass it. The buffer is empty by now, because any waiting
  // byte would have pushed the sum over the limit and been drained, so the order of the bytes
  // holds.
  if (bytes.size() >= kBuffer)
    return platform::with_io_context(file_system().write_all(file_.fd(), bytes.data(), bytes.size()), "writing", tmp_);
  buffer_.append(bytes);
  return ok();
}

// The order matters: the contents are on stable storage before the rename gives them the target's
// name, so the name never leads to a half-written file. The directory is not flushed here; a
// caller that needs the rename itself to be durable does that.
Result<void> ReplacingFile::commit() {
  TESSEL_TRY(drain());
  TESSEL_TRY(platform::with_io_context(file_system().fsync(file_.fd()), "flushing", tmp_));
  TESSEL_TRY(platform::with_io_context(file_.close(), "closing", tmp_));
  TESSEL_TRY(platform::with_io_context(file_system().rename(tmp_, target_), "renaming", tmp_));
  // Tells the destructor that there is no temporary file left to remove.
  tmp_.clear();
  return ok();
}

// An error on the way leaves the target untouched, and the destructor of `out` takes the temporary
// file away.
Result<void> write_file_replacing(const std::string& dir, std::string_view name, std::string_view bytes) {
  ReplacingFile out = TESSEL_TRY(ReplacingFile::create(dir, name));
  TESSEL_TRY(out.append(bytes));
  return out.commit();
}

// Each step makes durable what the next one relies on: files, then directories, then the rename,
// then CURRENT. Until CURRENT is replaced, readers resolve the previous generation, so a failure
// before that point leaves the earlier save in force.
Result<std::string> publish_generation(const GenerationStage& stage) {
  if (!regular_file(path_join(stage.stage_dir, "metadata.json")) ||
      !regular_file(path_join(stage.stage_dir, kHeaderFile)))
    return disk_error(IoErrorKind::InvalidData, "generation stage is missing completion metadata");
  // The stage is complete: the checksum of every file of it goes into its
  // record, flushed with the rest.
  PhaseTimer timer;
  // Must run before the tree is listed: the record is itself a file of the stage and has to be
  // among those flushed.
  std::shared_ptr<const GenerationChecksums> record =
      TESSEL_TRY(record_stage_checksums(stage.stage_dir, stage.previous_dir));
  timer.mark("publish_checksums");
  std::vector<std::string> files, dirs;
  TESSEL_TRY(list_tree(stage.stage_dir, files, dirs));
  TESSEL_TRY(flush_files(files));
  timer.mark("publish_flush_files");
  // Backwards through a list that has parents first, so a directory is flushed after everything
  // below it and the stage's root last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    TESSEL_TRY(platform::with_io_context(file_system().sync_dir(*it), "flushing", *it));
  timer.mark("publish_flush_dirs");
  TESSEL_TRY(
      platform::with_io_context(file_system().rename(stage.stage_dir, stage.final_dir), "renaming", stage.stage_dir));
  // The record just written is the new generation's: its first readers
  // check against it without parsing it again.
  keep_published_checksums(stage.final_dir, std::move(record));
  // The rename is an entry of this directory. It is flushed before CURRENT is written, so that
  // CURRENT cannot outlast a crash that loses the directory it names.
  const std::string gens = platform::parent_dir(stage.final_dir);
  TESSEL_TRY(platform::with_io_context(file_system().sync_dir(gens), "flushing", gens));
  TESSEL_TRY(write_file_replacing(stage.root, kCurrentFile, stage.name + "\n"));
  timer.mark("publish_rename_and_current");
  // CURRENT names the new generation from here on: a failed flush of the
  // root cannot take that back, so the save stands and says so.
  if (auto flushed = file_system().sync_dir(stage.root); !flushed.ok())
    std::fprintf(stderr, "warning: the generation was published, but flushing '%s' failed (%s)\n", stage.root.c_str(),
                 flushed.error().to_string().c_str());
  return stage.final_dir;
}

namespace {

// An I/O failure's own text (its action and path included), without the
// error kind's heading.
std::string failure_text(const GraphError& e) {
  if (const auto* io = e.as<GraphError::FileIo>()) return io->error.message;
  return e.to_string();
}

// Opens the target itself and truncates what was there, rather than renaming a finished file over
// it as write_file_replacing does. A final symbolic link is refused.
Result<void> write_in_place(const std::string& path, std::string_view bytes) {
  auto fd = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644), "creating", path));
  TESSEL_TRY(platform::with_io_context(file_system().write_all(fd.fd(), bytes.data(), bytes.size()), "writing", path));
  return ok();
}

}  // namespace

// The metadata goes first and CURRENT is removed second. As long as CURRENT exists,
// resolve_current_generation selects the generation it names, so removing it is the step that
// switches readers to the flat files.
MessageOr<void> publish_flat_metadata(const std::string& root, std::string_view metadata_json) {
  if (auto written = write_in_place(path_join(root, "metadata.json"), metadata_json); !written.ok())
    return fail_text(fmt::format("Failed to publish graph metadata: {}", failure_text(written.error())));
  const std::string current = path_join(root, kCurrentFile);
  auto removed = platform::with_io_context(file_system().unlink(current), "removing", current);
  if (!removed.ok()) {
    // No CURRENT means the root had no generation selected: nothing was removed, so nothing needs
    // flushing.
    if (has_io_kind(removed.error(), IoErrorKind::NotFound)) return {};
    return fail_text(
        fmt::format("Failed to retire the previous generation pointer: {}", failure_text(removed.error())));
  }
  // The pointer is gone; a failed flush of its removal leaves a directory
  // that resolves either way to complete files.
  (void)file_system().sync_dir(root);
  return {};
}

// How many older generations to keep beside the current one; empty means all of them. Unset,
// blank, malformed and too large values all give 1. " ALL " keeps everything, "+3" gives 3, "0"
// keeps no older generation, and "-1" falls back to 1.
std::optional<std::uint64_t> keep_generations_from_env() {
  const char* raw = std::getenv("TESSEL_KEEP_GENERATIONS");
  if (raw == nullptr) return 1;
  std::string_view s(raw);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return 1;
  if (s.size() == 3 && std::tolower(static_cast<unsigned char>(s[0])) == 'a' &&
      std::tolower(static_cast<unsigned char>(s[1])) == 'l' && std::tolower(static_cast<unsigned char>(s[2])) == 'l')
    return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n;
}

// Deletes nothing unless CURRENT resolves, since without it there is no telling which generation
// is in use. The outcome of each removal goes into the report; no error is returned.
PruneReport prune_generations(const std::string& root, std::optional<std::uint64_t> keep) {
  PruneReport report;
  if (!keep) return report;
  auto current = resolve_current_generation(root);
  if (!current.ok() || !current->has_value()) return report;
  const std::string gens = path_join(root, kGenerationsDir);
  auto names = file_system().list_dir(gens);
  if (!names.ok()) return report;
  std::vector<std::pair<std::uint64_t, std::string>> older;
  for (const auto& name : *names) {
    auto n = parse_generation_dir_name(name);
    // The current generation and higher numbers are never candidates; the latter may belong to a
    // publication that has not yet replaced CURRENT.
    if (!n.ok() || *n >= (*current)->number) continue;
    auto st = file_system().lstat(path_join(gens, name));
    if (st.ok() && st->is_directory) older.emplace_back(*n, path_join(gens, name));
  }
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // `older` has the newest first, so skipping `keep` entries spares the most recent. With CURRENT
  // at 9, older generations 8, 7 and 5 and a `keep` of 1, generation 8 stays while 7 and 5 go. The
  // minimum covers a `keep` larger than the list.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(*keep, older.size())); i < older.size(); ++i) {
    const auto& [number, dir] = older[i];
    // The descriptor lives to the end of the iteration, so the exclusive lock taken on it below is
    // held while the tree is being removed.
    auto fd = platform::File::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd.ok()) {
      report.failed.push_back(number);
      continue;
    }
    // A reader of this generation holds a shared lock on it.
    if (!file_system().flock(fd->fd(), LOCK_EX | LOCK_NB).ok()) {
      report.in_use.push_back(number);
      continue;
    }
    if (remove_generation_tree(dir).ok())
      report.removed.push_back(number);
    else
      report.failed.push_back(number);
  }
  return report;
}

// The slot refers to a lock only weakly: acquire_writer_lock fills it, and the lock lives as long
// as the callers that share it.
std::shared_ptr<WriterOwnership> new_weak_slot() { return std::make_shared<WriterOwnership>(); }

// Gives the owner the lock it already holds on `root`, or takes a new one. An flock belongs to the
// opened file, not to the process, so another owner within the same process is refused just like
// another process.
Result<std::shared_ptr<WriterLock>> acquire_writer_lock(WriterOwnership& owner, const std::string& root) {
  std::lock_guard<std::mutex> guard(owner.mutex);
  if (owner.ended) return disk_error(IoErrorKind::PermissionDenied, "disk writer ownership has ended");
  // Reused only while some caller still holds it, it has not been released, and it is for the same
  // root.
  if (auto held = owner.lock.lock(); held != nullptr && held->active && held->root == root) return held;
  TESSEL_TRY(storage::create_dir_all(root, 0777));
  const std::string path = path_join(root, kLockFile);
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", path));
  if (!st.is_regular) return disk_error(IoErrorKind::InvalidInput, fmt::format("'{}' is not a regular file", path));
  // Does not wait: a second writer is told at once that the graph is taken, as a WouldBlock error.
  if (auto locked = file_system().flock(f.fd(), LOCK_EX | LOCK_NB); !locked.ok()) {
    const auto* e = locked.error().as<GraphError::FileIo>();
    return disk_error(IoErrorKind::WouldBlock,
                      fmt::format("disk graph {} already has an active writer: {}", root,
                                  e != nullptr ? e->error.message : locked.error().to_string()));
  }
  // The pid is written only under the lock; before it, a refused writer would overwrite the pid of
  // the one holding it.
  const std::string text = fmt::format("pid={}\n", disk_workspace::own_pid());
  auto stamped = [&]() -> Result<void> {
    // Emptied first, since the new text may be shorter: "pid=99" with its newline over "pid=12345"
    // would leave the old "45" behind.
    TESSEL_TRY(file_system().ftruncate(f.fd(), 0));
    TESSEL_TRY(file_system().pwrite_all(f.fd(), text.data(), text.size(), 0));
    return file_system().fsync(f.fd());
  }();
  if (!stamped.ok()) return platform::io_context(std::move(stamped).error(), "writing", path);
  auto lock = std::make_shared<WriterLock>();
  lock->root = root;
  lock->file = std::move(f);
  owner.lock = lock;
  return lock;
}

// Ends the ownership for good: later calls of acquire_writer_lock are refused, and the lock in
// force, if any, is released.
void end_writer_ownership(WriterOwnership& owner) {
  std::shared_ptr<WriterLock> held;
  {
    // The owner's mutex is let go before the lock's own is taken, so the two are never held
    // together here. The shared pointer keeps the lock alive in between.
    std::lock_guard<std::mutex> guard(owner.mutex);
    owner.ended = true;
    held = owner.lock.lock();
  }
  if (held == nullptr) return;
  std::lock_guard<std::mutex> guard(held->mutex);
  release_writer_lock_locked(*held);
}

// REQUIRES: the caller holds `lock.mutex`, as end_writer_ownership does. Moving the file out
// closes it on return; unlocking it explicitly frees the lock even if a forked child still has a
// copy of the descriptor.
void release_writer_lock_locked(WriterLock& lock) {
  lock.active = false;
  platform::File released = std::move(lock.file);
  // A second release finds no file; an unlock that fails still closes it.
  if (released.is_open()) (void)file_system().flock(released.fd(), LOCK_UN);
}

}  // namespace tessel::disk
