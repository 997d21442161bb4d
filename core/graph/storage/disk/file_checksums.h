// "checksums.txt": the checksum of every file of a published generation,
// written by the publication as the stage's last file and checked by the
// readers of the generation's files, so that a damaged, cut or missing file
// is refused with its name instead of answering with what is left of it.
//
// Layout (UTF-8 text, every line ended by one "\n"):
//
//   tessel-generation-checksums 1
//   block <B>                    bytes per checksum block, a power of two
//   file <size> <crcs> <name>    one line per file, names in byte order:
//                                <size> its length in decimal, <crcs> the
//                                CRC-32 (IEEE) of each B-byte block of it
//                                (the last one shorter), 8 lower-case hex
//                                digits each, joined by ","; "-" for an
//                                empty file; <name> the rest of the line, its
//                                path inside the generation with "/" between
//                                the parts
//   end <crc>                    the CRC-32 of every byte before this line
//
// Validity: a record is taken only whole, its "end" line matching; any other
// text is a damaged record, and the generation is refused. A generation
// without a record was written before records were kept and is read as
// before, unchecked. A published generation is never written again, so a
// record, once read, holds for as long as the record file is the same file.
//
// Large files are checked block by block, the blocks side by side on the
// query pool; a mismatch names the file and the first block that differs.
// The large mapped arrays of an open disk graph are not read whole when they
// are mapped: each block is checked the first time it is read
// (`generation_block_check`, block_check.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/mapped/block_check.h"

namespace tessel::disk {

inline constexpr std::string_view kChecksumsFile = "checksums.txt";
// The decompression cache of a generation: the arrays an open expanded from
// their checked ".bin.zst" files, each open in a directory of its own. No
// file under it is the generation's, and none is checked.
inline constexpr std::string_view kZstCacheDir = "_zst_cache";
// The block size a save writes into a new record. A block is what a cold
// read checks before it answers, so it is kept small: a point read of a
// cold file reads one block, not a window of a mebibyte around its record.
// Generations written with another block size keep theirs: the reader takes
// it from the record's "block" line.
inline constexpr std::uint64_t kChecksumBlockBytes = std::uint64_t{1} << 16;

struct FileChecksum {
  std::uint64_t size = 0;
  std::vector<std::uint32_t> blocks;  // one per block, the last one shorter
  friend bool operator==(const FileChecksum&, const FileChecksum&) = default;
};

// File name (inside the generation) -> checksum.
struct GenerationChecksums {
  std::uint64_t block_bytes = kChecksumBlockBytes;
  std::map<std::string, FileChecksum, std::less<>> files;
  friend bool operator==(const GenerationChecksums&, const GenerationChecksums&) = default;
};

// The block checksums of `bytes`.
FileChecksum checksum_bytes(std::span<const std::uint8_t> bytes, std::uint64_t block_bytes = kChecksumBlockBytes);

// The block checksums of a file as its writer puts it out, piece by piece:
// the same as checksum_bytes of all the pieces joined.
class BlockChecksummer {
 public:
  explicit BlockChecksummer(std::uint64_t block_bytes = kChecksumBlockBytes) : block_bytes_(block_bytes) {}
  // The file begins with bytes copied as they are from a file whose whole
  // blocks have these checksums: the first `blocks.size()` blocks take them
  // unread. REQUIRES: nothing added yet.
  void take_blocks(std::span<const std::uint32_t> blocks);
  void add(std::span<const std::uint8_t> bytes);
  void add(std::string_view bytes) {
    add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  FileChecksum finish() &&;

 private:
  std::uint64_t block_bytes_;
  FileChecksum sum_;
  std::uint32_t crc_ = 0;       // of the block being filled
  std::uint64_t in_block_ = 0;  // bytes of it so far
};

// Whether `path` lies in a generation's stage ("generations/.stage-…"),
// whose record the publication writes.
bool in_generation_stage(std::string_view path);
// Notes the checksum of a stage file its writer has just written and
// closed: the stage's record takes it instead of reading the file again,
// as long as the file is still the one noted (device, inode, length and
// modification time). Nothing is kept for a path outside a stage.
void note_written_checksum(const std::string& path, FileChecksum sum);

std::string render_generation_checksums(const GenerationChecksums& record);
// An invalid-data error naming `path` when the text is not a whole record.
Result<GenerationChecksums> parse_generation_checksums(std::string_view text, const std::string& path);

// Writes the record of every regular file below `stage_dir` into it (made
// exclusively). A file that is the very file (device and inode) of one the
// record of `previous_dir` lists takes that entry: it was linked from there,
// and its recorded checksum is the one it was written with. REQUIRES: the
// stage is complete and nothing writes into it any more. Gives the record
// written.
Result<std::shared_ptr<const GenerationChecksums>> record_stage_checksums(
    const std::string& stage_dir, const std::optional<std::string>& previous_dir);
// Keeps the record a publication just wrote as the one of the generation it
// became, for the readers that follow to check against without reading the
// file again: held only while "checksums.txt" there is still the file
// (device, inode, length and modification time) it is now.
void keep_published_checksums(const std::string& generation_dir, std::shared_ptr<const GenerationChecksums> record);

// The record of a published generation; null for a generation written
// before records were kept. Refuses a damaged record naming its file.
Result<std::shared_ptr<const GenerationChecksums>> read_generation_checksums(const std::string& generation_dir);

// Checks what was read from `path` against the record of the generation the
// path lies in: the same length and the same checksum of every block, or an
// invalid-data error naming the file. Nothing to check for a path outside a
// published generation (a stage, a scratch copy, the flat layout) or in a
// generation without a record. A file of a generation with a record that
// the record does not list is refused too.
Result<void> check_generation_bytes(const std::string& path, std::span<const std::uint8_t> bytes);
Result<void> check_generation_bytes(const std::string& path, std::string_view bytes);
// For a `size`-byte file at `path` that its reader maps and checks block by
// block as it reads it: the check, its blocks' recorded checksums bound to
// `damage`. Null when there is nothing to check (as for
// check_generation_bytes) or when the file is small: the caller then checks
// the mapped bytes whole with check_generation_bytes. A file the record does
// not list, or lists at another length, is refused as there.
// `rule` is run on each block too, once its checksum matched.
Result<std::shared_ptr<const indexes::BlockCheck>> generation_block_check(
    const std::string& path, std::uint64_t size, const std::shared_ptr<indexes::StorageDamage>& damage,
    indexes::BlockRule rule = {});
// The same for the whole file at `path`, read for the purpose.
Result<void> check_generation_file(const std::string& path);
// For a reader that found `path` missing: refused, naming the file, when
// the generation's record lists it (the file was lost, not never written).
Result<void> check_generation_file_absent(const std::string& path);
// Whether every file the generation's record lists is there, a regular file
// of its recorded length; the first one that is not is refused by name.
Result<void> check_generation_files_present(const std::string& generation_dir);

}  // namespace tessel::disk
