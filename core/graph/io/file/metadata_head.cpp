/*
 * Gets the metadata of a graph path while reading as little as possible. For a file, one open
 * descriptor yields the header, the head, the file size and the last bytes, which are then passed
 * together to read_metadata_head_bytes. For a directory, the bytes of its JSON document are
 * checked and then parsed. A file that is too short is no error while reading; the shorter prefix
 * or empty tail is passed on.
 */
#include "graph/io/file/metadata_head.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "graph/io/file/container.h"
#include "graph/io/file/container_head.h"
#include "graph/storage/disk/file_checksums.h"
#include "platform/file_system.h"

namespace tessel::graph_file {
namespace {

// Reads until `want` more bytes arrived or the file ended.
Result<void> read_up_to(int fd, std::string& out, std::size_t want) {
  std::size_t start = out.size();
  // Grows the string first and trims it afterwards, since one read may deliver less than asked.
  // Appending lets the second call put the head right behind the header.
  out.resize(start + want);
  std::size_t got = 0;
  while (got < want) {
    std::size_t n = TESSEL_TRY(platform::file_system().read(fd, out.data() + start + got, want - got));
    if (n == 0) break;
    got += n;
  }
  out.resize(start + got);
  return ok();
}

}  // namespace

namespace {

// The head prefix of read_head_prefix with the file's size and its last
// eight bytes (empty when fewer than eight follow the head), for the seal.
struct HeadAndTail {
  std::string prefix;
  std::uint64_t file_size = 0;
  std::string tail;
};

Result<HeadAndTail> read_head_and_tail(const std::string& path) {
  platform::File file = TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY), "opening", path));
  HeadAndTail out;
  std::string& bytes = out.prefix;
  TESSEL_TRY(platform::with_io_context(read_up_to(file.fd(), bytes, kHeaderSize), "reading the header of", path));
  if (bytes.size() == kHeaderSize) {
    std::uint32_t n = decode_header(bytes).head_length;
    // The length comes from the file, so it is bounded before read_up_to allocates that much.
    // Outside the range the prefix stays at the bare header.
    if (n >= 1 && n <= kMaxHeadBytes) {
      TESSEL_TRY(platform::with_io_context(read_up_to(file.fd(), bytes, n), "reading the metadata of", path));
    }
  }
  auto& fs = platform::file_system();
  out.file_size = TESSEL_TRY(platform::with_io_context(fs.fstat(file.fd()), "reading the metadata of", path)).size;
  // Keeps the tail from overlapping the head: with a 13-byte header and a head of 20 bytes, the
  // file must have at least 41.
  if (bytes.size() >= kHeaderSize && out.file_size >= bytes.size() + kHeadSealSize) {
    out.tail.resize(kHeadSealSize);
    std::size_t got = 0;
    while (got < kHeadSealSize) {
      std::size_t n = TESSEL_TRY(platform::with_io_context(
          fs.pread(file.fd(), out.tail.data() + got, kHeadSealSize - got, out.file_size - kHeadSealSize + got),
          "reading the end of", path));
      if (n == 0) break;
      got += n;
    }
    // The file may have shrunk since its size was taken, so only the bytes that arrived are kept.
    out.tail.resize(got);
  }
  return out;
}

}  // namespace

Result<std::string> read_head_prefix(const std::string& path) {
  HeadAndTail read = TESSEL_TRY(read_head_and_tail(path));
  return std::move(read.prefix);
}

Result<metadata::FileMetadata> read_metadata_head(const std::string& path) {
  // A failed stat is not reported here; control falls through to the open below, whose error names
  // the path.
  if (auto st = platform::file_system().stat(path); st.ok() && st->is_directory) {
    const std::string head = platform::path_join(path, "metadata.json");
    std::string json = TESSEL_TRY(platform::read_file(head));
    TESSEL_TRY(disk::check_generation_bytes(head, json));
    auto meta = metadata::read_file_metadata_json(std::string_view(json));
    // Whatever kind the parse error had, it becomes invalid data with the same message.
    if (!meta.ok()) return invalid_data(meta.message());
    return std::move(meta).value();
  }
  HeadAndTail read = TESSEL_TRY(read_head_and_tail(path));
  return read_metadata_head_bytes(read.prefix, fmt::format("'{}'", path), read.file_size, read.tail);
}

}  // namespace tessel::graph_file
