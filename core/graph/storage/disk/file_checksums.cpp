/*
 * Records a CRC-32 for each fixed-size block of the files in a disk graph generation, and later
 * checks files against that record. While a generation is staged, writers may note checksums they
 * computed as they wrote; record_stage_checksums gathers those notes, the previous generation's
 * entries for linked files and fresh checksums into one text record, written last. Readers map a
 * path to its generation, load the record through a process-wide cache keyed by directory, and
 * compare length first, then blocks. A generation without a record passes the checks, while a file
 * its record does not list is refused. The cache and the writers' notes each have their own mutex.
 */
#include "graph/storage/disk/file_checksums.h"

#include <fcntl.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/mapped/mapped_file.h"
#include "platform/file_system.h"
#include "platform/mutex.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

// Written by render_generation_checksums and compared exactly by the parser, so changing this text
// makes existing records unreadable.
constexpr std::string_view kHeaderLine = "tessel-generation-checksums 1";
// Blocks checked on the calling thread; more go to the query pool.
constexpr std::uint64_t kSerialBlocks = 4;
// A full cache is emptied in one go rather than by age; the cost is only parsing those records
// again.
constexpr std::size_t kCachedRecords = 256;

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) { return ::libdeflate_crc32(0, data, size); }

// Rounds up without adding to size first, which could overflow near the top of the range. With
// 4-byte blocks, 9 bytes give 2 + 1 = 3 blocks, 8 give 2, and an empty file gives 0. block_bytes
// must not be zero.
std::uint64_t block_count(std::uint64_t size, std::uint64_t block_bytes) {
  return size / block_bytes + (size % block_bytes != 0 ? 1 : 0);
}

// The reason goes in brackets, so callers pass a whole clause such as "it is not a regular file".
GraphError damaged_record(const std::string& path, std::string_view why) {
  return disk_error(IoErrorKind::InvalidData,
                    fmt::format("the checksum record '{}' of a disk graph generation is damaged ({}); restore the "
                                "graph directory from a backup",
                                path, why));
}

// Unlike damaged_record, the reason continues the sentence after the file name, so it must start
// with a verb, as in "is missing".
GraphError refused_file(const std::string& path, std::string_view why) {
  return disk_error(IoErrorKind::InvalidData,
                    fmt::format("disk graph file '{}' {}; restore the graph directory from a backup", path, why));
}

// Accepts one spelling per number: "0" passes, while "007", signs and blanks are refused. out is
// written only on success.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, a last
    // digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// Takes exactly eight lower-case digits, the form "{:08x}" renders; upper case is refused.
bool parse_hex32(std::string_view text, std::uint32_t& out) {
  if (text.size() != 8) return false;
  std::uint32_t n = 0;
  for (char c : text) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return false;
    n = n << 4 | d;
  }
  out = n;
  return true;
}

// A name the record can hold: a relative path without empty, "." or ".."
// parts, on one line.
bool recordable_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::size_t at = 0;
  // The last part ends at name.size(), which sets at to one past it and stops the loop. An inner
  // "//" shows up as an empty part and is refused. Spaces are allowed, because the name is the
  // last field of its line.
  while (at <= name.size()) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// The generation directory and the name inside it of a path; none for a
// path outside a published generation (or the directory itself), or in its
// decompression cache.
struct GenerationPlace {
  std::string generation_dir;
  std::string name;
};
std::optional<GenerationPlace> generation_place(const std::string& path) {
  std::optional<std::string> dir = find_generation_dir(path);
  if (!dir || path.size() <= dir->size()) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(dir->size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  // The slash after the directory name is required, so a file whose name merely begins with the
  // same characters still counts as part of the generation.
  if (rest.starts_with(kZstCacheDir) && rest.size() > kZstCacheDir.size() && rest[kZstCacheDir.size()] == '/')
    return std::nullopt;
  return GenerationPlace{std::move(*dir), std::string(rest)};
}

// The mapped bytes of a regular file (empty for an empty file).
struct MappedBytes {
  // Owns the memory that bytes points into, so it must be kept for as long as bytes is used. It is
  // null for an empty file.
  std::shared_ptr<const indexes::MappedFile> map;
  std::span<const std::uint8_t> bytes;
  // Taken from the open descriptor, so it describes the very file that was mapped even if the path
  // is replaced meanwhile.
  platform::FileStat st;
};
Result<MappedBytes> map_whole_file(const std::string& path) {
  // O_NOFOLLOW makes opening fail when the last part of the path is a symbolic link, in line with
  // the lstat calls elsewhere, which do not follow links either.
  platform::File f = TESSEL_TRY(
      platform::with_io_context(platform::File::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "opening", path));
  MappedBytes out;
  out.st = TESSEL_TRY(platform::with_io_context(file_system().fstat(f.fd()), "reading", path));
  if (!out.st.is_regular) return refused_file(path, "is not a regular file");
  // Returns before mapping, since a mapping of length zero is an error on POSIX systems.
  if (out.st.size == 0) return out;
  out.map = TESSEL_TRY(platform::with_io_context(
      indexes::MappedFile::map(std::move(f), static_cast<std::size_t>(out.st.size)), "memory-mapping", path));
  out.bytes = out.map->bytes();
  return out;
}

// A parsed record with the identity of the file it was parsed from; read_generation_checksums uses
// the entry only while the file on disk still has that identity.
struct CachedRecord {
  platform::FileIdentity identity;
  std::shared_ptr<const GenerationChecksums> record;
};

struct RecordCache {
  Mutex mu;
  // Keyed by the directory path as the caller spells it, so two spellings of one directory get
  // separate entries.
  absl::flat_hash_map<std::string, CachedRecord> by_generation ABSL_GUARDED_BY(mu);
};

RecordCache& record_cache() {
  static RecordCache* const cache = new RecordCache();  // never destroyed: readers may run at exit
  return *cache;
}

// The checksums writers noted for the stage files they wrote, by path.
struct WrittenChecksum {
  platform::FileIdentity identity;
  FileChecksum sum;
};
struct WrittenChecksums {
  Mutex mu;
  absl::flat_hash_map<std::string, WrittenChecksum> by_path ABSL_GUARDED_BY(mu);
};
// Notes of stages never published (a failed save) are dropped past this many.
constexpr std::size_t kNotedFiles = 4096;

WrittenChecksums& written_checksums() {
  static WrittenChecksums* const noted = new WrittenChecksums();  // never destroyed: writers may run at exit
  return *noted;
}

// The noted checksum of the stage file at `path` when the file is still the
// one noted; the note is used up either way.
std::optional<FileChecksum> take_written_checksum(const std::string& path, const platform::FileStat& st) {
  WrittenChecksums& noted = written_checksums();
  MutexLock lock(noted.mu);
  auto it = noted.by_path.find(path);
  if (it == noted.by_path.end()) return std::nullopt;
  std::optional<FileChecksum> out;
  // The sum is moved out before the entry is erased. On a mismatch the caller gets nothing and
  // computes the checksum from the file itself.
  if (it->second.identity == platform::file_identity_of(st) && it->second.sum.size == st.size)
    out = std::move(it->second.sum);
  noted.by_path.erase(it);
  return out;
}

}  // namespace

// Appends checksums already computed for whole blocks, so the size grows by full blocks: 3
// checksums of 4096-byte blocks add 12288 bytes. Call it only on a block boundary; with a partial
// block pending, these entries would land ahead of the block still being summed.
void BlockChecksummer::take_blocks(std::span<const std::uint32_t> blocks) {
  sum_.blocks.insert(sum_.blocks.end(), blocks.begin(), blocks.end());
  sum_.size += blocks.size() * block_bytes_;
}

// Input may be cut anywhere, because crc_ and in_block_ carry an unfinished block over to the next
// call. With 4-byte blocks, adding 6 bytes stores one checksum and leaves 2 bytes pending; adding
// 3 more completes the second block and leaves 1 pending for finish.
void BlockChecksummer::add(std::span<const std::uint8_t> bytes) {
  sum_.size += bytes.size();
  while (!bytes.empty()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), block_bytes_ - in_block_));
    crc_ = ::libdeflate_crc32(crc_, bytes.data(), n);
    in_block_ += n;
    bytes = bytes.subspan(n);
    if (in_block_ == block_bytes_) {
      sum_.blocks.push_back(crc_);
      // Zero is the starting value for a libdeflate CRC-32, so each block is summed independently
      // of the one before.
      crc_ = 0;
      in_block_ = 0;
    }
  }
}

FileChecksum BlockChecksummer::finish() && {
  // Stores the short last block. Nothing is added on a block boundary or for an empty file, which
  // keeps the number of entries equal to block_count.
  if (in_block_ != 0) sum_.blocks.push_back(crc_);
  return std::move(sum_);
}

// Looks only at the text of the path; neither the directory nor the file has to exist.
bool in_generation_stage(std::string_view path) { return path.find("/generations/.stage-") != std::string_view::npos; }

// Call it once the file has its full length, since a size that differs from the sum drops the
// note. Dropping is harmless to the result: record_stage_checksums then reads the file and
// computes the checksum.
void note_written_checksum(const std::string& path, FileChecksum sum) {
  if (!in_generation_stage(path)) return;
  auto st = file_system().lstat(path);
  if (!st.ok() || !st->is_regular || st->size != sum.size) return;
  WrittenChecksums& noted = written_checksums();
  MutexLock lock(noted.mu);
  // Empties the whole map, live notes included; their files are simply read again when the stage
  // is recorded.
  if (noted.by_path.size() >= kNotedFiles) noted.by_path.clear();
  noted.by_path.insert_or_assign(path, WrittenChecksum{platform::file_identity_of(*st), std::move(sum)});
}

// Gives the same result as feeding the bytes through BlockChecksummer, but can work on blocks in
// parallel. block_bytes must not be zero.
FileChecksum checksum_bytes(std::span<const std::uint8_t> bytes, std::uint64_t block_bytes) {
  FileChecksum out;
  out.size = bytes.size();
  const std::uint64_t blocks = block_count(out.size, block_bytes);
  out.blocks.resize(static_cast<std::size_t>(blocks));
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t at = i * block_bytes;
      // Each index writes only its own slot of the already sized vector, so the ranges need no
      // lock. The last block may be short: for 9 bytes in 4-byte blocks, block 2 starts at 8 and
      // covers min(4, 1) = 1 byte.
      out.blocks[i] = crc32_of(bytes.data() + at, static_cast<std::size_t>(std::min(block_bytes, out.size - at)));
    }
  };
  if (blocks <= kSerialBlocks) {
    run(0, out.blocks.size());
  } else {
    run_in_query_pool([&] { parallel_detail::for_each_range(out.blocks.size(), 1, run); });
  }
  return out;
}

// Writes the header, the block size, one line per file and a closing checksum. With 4-byte blocks,
// a 9-byte file gives "file 9 " followed by three comma-separated checksums and the name. Any
// change to this layout must be matched in parse_generation_checksums.
std::string render_generation_checksums(const GenerationChecksums& record) {
  std::string text = fmt::format("{}\nblock {}\n", kHeaderLine, record.block_bytes);
  for (const auto& [name, sum] : record.files) {
    fmt::format_to(std::back_inserter(text), "file {} ", sum.size);
    // An empty file has no blocks; the dash keeps the field from being empty.
    if (sum.blocks.empty()) text.push_back('-');
    for (std::size_t i = 0; i < sum.blocks.size(); ++i) {
      if (i > 0) text.push_back(',');
      fmt::format_to(std::back_inserter(text), "{:08x}", sum.blocks[i]);
    }
    fmt::format_to(std::back_inserter(text), " {}\n", name);
  }
  // Computed before the "end" line is appended, so it covers everything up to and including the
  // newline before that line.
  const std::uint32_t crc = crc32_of(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  fmt::format_to(std::back_inserter(text), "end {:08x}\n", crc);
  return text;
}

// Checks the record's own checksum before looking at its contents, then accepts only the exact
// form the renderer produces. path is used for error messages alone.
Result<GenerationChecksums> parse_generation_checksums(std::string_view text, const std::string& path) {
  if (text.empty() || text.back() != '\n') return damaged_record(path, "it does not end with a whole line");
  // Starts before the final newline to find where the last line begins. For a text of just one
  // newline the start wraps round to npos, the same newline is found, and the empty last line is
  // refused below.
  const std::size_t end_at = text.rfind('\n', text.size() - 2);
  const std::size_t end_line = end_at == std::string_view::npos ? 0 : end_at + 1;
  const std::string_view last = text.substr(end_line, text.size() - end_line - 1);
  std::uint32_t recorded = 0;
  if (!last.starts_with("end ") || !parse_hex32(last.substr(4), recorded))
    return damaged_record(path, "its last line is not its checksum");
  const std::string_view body = text.substr(0, end_line);
  if (crc32_of(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()) != recorded)
    return damaged_record(path, "it does not match its own checksum");

  GenerationChecksums out;
  std::size_t at = 0, line_no = 0;
  auto next_line = [&](std::string_view& line) {
    if (at >= body.size()) return false;
    // Always finds a newline, because a non-empty body is cut right after one.
    const std::size_t nl = body.find('\n', at);
    line = body.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kHeaderLine) return damaged_record(path, "its first line is not its format");
  // A power of two has a single bit set, so ANDing it with itself less one gives zero: 4096 & 4095
  // is 0, but 6 & 5 is 4. Zero passes that test and is therefore refused separately; it would
  // divide by zero in block_count.
  if (!next_line(line) || !line.starts_with("block ") || !parse_u64(line.substr(6), out.block_bytes) ||
      out.block_bytes == 0 || (out.block_bytes & (out.block_bytes - 1)) != 0)
    return damaged_record(path, "its second line is not its block size");
  while (next_line(line)) {
    auto bad = [&](std::string_view why) { return damaged_record(path, fmt::format("line {} {}", line_no, why)); };
    if (!line.starts_with("file ")) return bad("is not a file line");
    std::string_view rest = line.substr(5);
    const std::size_t s1 = rest.find(' ');
    if (s1 == std::string_view::npos) return bad("has no checksums");
    FileChecksum sum;
    if (!parse_u64(rest.substr(0, s1), sum.size)) return bad("has no file length");
    rest.remove_prefix(s1 + 1);
    const std::size_t s2 = rest.find(' ');
    if (s2 == std::string_view::npos) return bad("has no file name");
    const std::string_view crcs = rest.substr(0, s2);
    // Everything after the second space is the name, so names with spaces survive a round trip.
    const std::string_view name = rest.substr(s2 + 1);
    if (crcs != "-") {
      // Steps over eight digits and a comma. For two checksums (17 characters) p takes the values
      // 0 and 9, then stops at 18. A trailing comma leaves p equal to the length, where the empty
      // piece fails to parse, so it is refused.
      for (std::size_t p = 0; p <= crcs.size(); p += 9) {
        std::uint32_t crc = 0;
        if (!parse_hex32(crcs.substr(p, 8), crc) || (p + 8 < crcs.size() && crcs[p + 8] != ','))
          return bad("has a checksum that is not 8 hexadecimal digits");
        sum.blocks.push_back(crc);
      }
    }
    // Ties the list to the file length, so "-" is valid only for length 0. check_generation_bytes
    // relies on this: once the lengths agree, indexing the expected blocks stays in range.
    if (sum.blocks.size() != block_count(sum.size, out.block_bytes)) return bad("has too few or too many checksums");
    if (!recordable_name(name)) return bad("names no file of the generation");
    // The strict comparison also refuses duplicate names, so the emplace below always inserts.
    if (!out.files.empty() && !(out.files.rbegin()->first < name)) return bad("is out of order");
    out.files.emplace(std::string(name), std::move(sum));
  }
  return out;
}

// Call it when the stage is complete: a file added afterwards is not in the record and would be
// refused on reading. An entry comes from the previous generation if the file is linked, else from
// the writer's note, else from reading the file.
Result<std::shared_ptr<const GenerationChecksums>> record_stage_checksums(
    const std::string& stage_dir, const std::optional<std::string>& previous_dir) {
  // The previous generation's entries by the file (device, inode) they
  // belong to: a stage file linked from there takes its entry as it is.
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, const FileChecksum*> linked;
  // Keeps the previous record alive, since linked holds pointers into it.
  std::shared_ptr<const GenerationChecksums> previous;
  if (previous_dir) {
    auto read = read_generation_checksums(*previous_dir);
    // A previous record that is absent or unreadable is not an error here; its files are just
    // summed again. Checksums over another block size cannot be reused, so such a record is
    // ignored too.
    if (read.ok() && *read != nullptr && (*read)->block_bytes == kChecksumBlockBytes) previous = std::move(*read);
  }
  if (previous != nullptr) {
    for (const auto& [name, sum] : previous->files) {
      auto st = file_system().lstat(path_join(*previous_dir, name));
      if (st.ok() && st->is_regular && st->size == sum.size) linked.emplace(std::pair{st->device, st->inode}, &sum);
    }
  }

  GenerationChecksums record;
  // Depth first through the stage; names relative to it.
  std::vector<std::string> pending = {std::string()};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir = rel.empty() ? stage_dir : path_join(stage_dir, rel);
    const std::vector<std::string> names =
        TESSEL_TRY(platform::with_io_context(file_system().list_dir(dir), "listing", dir));
    for (const std::string& entry : names) {
      const std::string name = rel.empty() ? entry : path_join(rel, entry);
      const std::string path = path_join(stage_dir, name);
      const platform::FileStat st = TESSEL_TRY(platform::with_io_context(file_system().lstat(path), "reading", path));
      if (st.is_directory) {
        pending.push_back(name);
        continue;
      }
      // The comparison uses the name relative to the stage, so only a checksum file at its top is
      // left out. Links and other special files are skipped without an entry.
      if (!st.is_regular || name == kChecksumsFile) continue;
      if (!recordable_name(name))
        return GraphError::internal(fmt::format("a generation file name the checksum record cannot hold: '{}'", path),
                                    TESSEL_HERE);
      // Reusing the old entry means that damage to the shared bytes since then still shows up
      // later; summing the file again would record the damaged bytes as correct.
      if (auto it = linked.find(std::pair{st.device, st.inode}); it != linked.end() && it->second->size == st.size) {
        record.files.emplace(name, *it->second);
        continue;
      }
      // Its writer computed it from the bytes it wrote.
      if (std::optional<FileChecksum> noted = take_written_checksum(path, st)) {
        record.files.emplace(name, std::move(*noted));
        continue;
      }
      const MappedBytes file = TESSEL_TRY(map_whole_file(path));
      record.files.emplace(name, checksum_bytes(file.bytes, record.block_bytes));
    }
  }
  const std::string text = render_generation_checksums(record);
  // Written after the walk, once the entries are all known; the record does not list itself.
  TESSEL_TRY(write_new_file(path_join(stage_dir, kChecksumsFile), text.data(), text.size()));
  return std::make_shared<const GenerationChecksums>(std::move(record));
}

// Seeds the cache so that the first reader need not parse the record just written. The record is
// not compared with the file, so the caller must pass the one belonging to this directory. If the
// file cannot be examined, nothing is cached and readers load it as usual.
void keep_published_checksums(const std::string& generation_dir, std::shared_ptr<const GenerationChecksums> record) {
  if (record == nullptr) return;
  auto st = file_system().lstat(path_join(generation_dir, kChecksumsFile));
  if (!st.ok() || !st->is_regular) return;
  RecordCache& cache = record_cache();
  MutexLock lock(cache.mu);
  if (cache.by_generation.size() >= kCachedRecords) cache.by_generation.clear();
  cache.by_generation.insert_or_assign(generation_dir,
                                       CachedRecord{platform::file_identity_of(*st), std::move(record)});
}

// Returns null, not an error, when the generation has no record; callers take that as nothing to
// check. The file is examined on every call, even for a cached record, so a replaced or removed
// one is noticed. Failures are not cached.
Result<std::shared_ptr<const GenerationChecksums>> read_generation_checksums(const std::string& generation_dir) {
  const std::string path = path_join(generation_dir, kChecksumsFile);
  RecordCache& cache = record_cache();
  auto st = file_system().lstat(path);
  if (!st.ok()) {
    if (!has_io_kind(st.error(), IoErrorKind::NotFound))
      return platform::io_context(std::move(st).error(), "reading", path);
    MutexLock lock(cache.mu);
    // Drops a record left over from when the file still existed.
    cache.by_generation.erase(generation_dir);
    return std::shared_ptr<const GenerationChecksums>();
  }
  if (!st->is_regular) return damaged_record(path, "it is not a regular file");
  const platform::FileIdentity identity = platform::file_identity_of(*st);
  {
    // The lock covers only the lookup, not the reading and parsing below. Two threads may
    // therefore parse the same record at once; the later insert replaces the earlier, and both
    // results stay valid through their shared pointers.
    MutexLock lock(cache.mu);
    if (auto it = cache.by_generation.find(generation_dir); it != cache.by_generation.end()) {
      if (it->second.identity == identity) return it->second.record;
    }
  }
  const MappedBytes file = TESSEL_TRY(map_whole_file(path));
  const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  auto record = std::make_shared<const GenerationChecksums>(TESSEL_TRY(parse_generation_checksums(text, path)));
  MutexLock lock(cache.mu);
  if (cache.by_generation.size() >= kCachedRecords) cache.by_generation.clear();
  // Uses the identity of the file actually mapped, not the one from the lstat above. If the file
  // was replaced in between, the cached identity still belongs to the parsed bytes.
  cache.by_generation.insert_or_assign(generation_dir, CachedRecord{platform::file_identity_of(file.st), record});
  return std::shared_ptr<const GenerationChecksums>(std::move(record));
}

// bytes must be the whole file, since a length that differs from the record is refused before any
// checksum is computed. Paths outside a generation pass, and so does the record file, which
// carries its own checksum.
Result<void> check_generation_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::optional<GenerationPlace> place = generation_place(path);
  if (!place || place->name == kChecksumsFile) return ok();
  std::shared_ptr<const GenerationChecksums> record = TESSEL_TRY(read_generation_checksums(place->generation_dir));
  if (record == nullptr) return ok();
  auto it = record->files.find(place->name);
  if (it == record->files.end()) return refused_file(path, "is not among the files its generation recorded");
  const FileChecksum& expected = it->second;
  if (bytes.size() != expected.size)
    return refused_file(path,
                        fmt::format("holds {} bytes, but its generation recorded {}", bytes.size(), expected.size));
  const FileChecksum found = checksum_bytes(bytes, record->block_bytes);
  for (std::size_t i = 0; i < found.blocks.size(); ++i) {
    if (found.blocks[i] == expected.blocks[i]) continue;
    const std::uint64_t from = i * record->block_bytes;
    // Reports the first damaged block as a byte range cut off at the file's end: block 2 of a
    // 9-byte file with 4-byte blocks is 8 to 9, not 8 to 12.
    return indexes::damaged_block_error(path, from, std::min(expected.size, from + record->block_bytes));
  }
  return ok();
}

// Prepares a check of single blocks for later instead of reading the file now; only the listing
// and the length are verified here. A null result means no such check was set up, not that the
// contents were verified.
Result<std::shared_ptr<const indexes::BlockCheck>> generation_block_check(
    const std::string& path, std::uint64_t size, const std::shared_ptr<indexes::StorageDamage>& damage,
    indexes::BlockRule rule) {
  using Out = std::shared_ptr<const indexes::BlockCheck>;
  if (damage == nullptr) return Out();
  std::optional<GenerationPlace> place = generation_place(path);
  if (!place || place->name == kChecksumsFile) return Out();
  std::shared_ptr<const GenerationChecksums> record = TESSEL_TRY(read_generation_checksums(place->generation_dir));
  if (record == nullptr) return Out();
  auto it = record->files.find(place->name);
  if (it == record->files.end()) return refused_file(path, "is not among the files its generation recorded");
  const FileChecksum& expected = it->second;
  if (size != expected.size)
    return refused_file(path, fmt::format("holds {} bytes, but its generation recorded {}", size, expected.size));
  // A file of a few blocks is read whole now, as the others used to be.
  if (expected.blocks.size() <= kSerialBlocks) return Out();
  return Out(std::make_shared<const indexes::BlockCheck>(path, expected.size, record->block_bytes, expected.blocks,
                                                         damage, std::move(rule)));
}

Result<void> check_generation_bytes(const std::string& path, std::string_view bytes) {
  return check_generation_bytes(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> check_generation_file(const std::string& path) {
  std::optional<GenerationPlace> place = generation_place(path);
  if (!place || place->name == kChecksumsFile) return ok();
  // Without a record there is nothing to compare, so the file is not even opened.
  if (TESSEL_TRY(read_generation_checksums(place->generation_dir)) == nullptr) return ok();
  auto file = map_whole_file(path);
  if (!file.ok()) {
    // A recorded file that is gone gets the more precise error about its generation; otherwise the
    // original not-found error is returned.
    if (has_io_kind(file.error(), IoErrorKind::NotFound)) TESSEL_TRY(check_generation_file_absent(path));
    return std::move(file).error();
  }
  return check_generation_bytes(path, file->bytes);
}

// For callers that already found the file missing: it consults only the record and does not look
// for the file. Success means that the absence agrees with the record, or that there is none.
Result<void> check_generation_file_absent(const std::string& path) {
  std::optional<GenerationPlace> place = generation_place(path);
  if (!place) return ok();
  std::shared_ptr<const GenerationChecksums> record = TESSEL_TRY(read_generation_checksums(place->generation_dir));
  if (record == nullptr || !record->files.contains(place->name)) return ok();
  return refused_file(path, "is missing, but its generation recorded it when it was written");
}

// Compares only presence, type and length, without reading contents, so a changed byte in a file
// of the right length is left to the checksum checks. It stops at the first mismatch and ignores
// extra files in the directory.
Result<void> check_generation_files_present(const std::string& generation_dir) {
  std::shared_ptr<const GenerationChecksums> record = TESSEL_TRY(read_generation_checksums(generation_dir));
  if (record == nullptr) return ok();
  for (const auto& [name, sum] : record->files) {
    const std::string path = path_join(generation_dir, name);
    auto st = file_system().lstat(path);
    if (!st.ok()) {
      if (has_io_kind(st.error(), IoErrorKind::NotFound))
        return refused_file(path, "is missing, but its generation recorded it when it was written");
      return platform::io_context(std::move(st).error(), "reading", path);
    }
    if (!st->is_regular) return refused_file(path, "is not a regular file");
    if (st->size != sum.size)
      return refused_file(path, fmt::format("holds {} bytes, but its generation recorded {}", st->size, sum.size));
  }
  return ok();
}

}  // namespace tessel::disk
