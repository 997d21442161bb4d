/*
 * Builds the on-disk names of an array and turns a zstd-compressed array into a plain file that
 * can be mapped. The load templates in the header probe names through file_length and call
 * expand_compressed_array when no raw file serves. That function reads the whole compressed file
 * into memory, then streams its output through one buffer into a newly created file. A failed
 * decode, a passed bound or a failed write goes through one cleanup path that removes the partial
 * copy.
 */
#include "graph/storage/mapped/array_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "datatypes/utf8.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace tessel::storage {
namespace {

GraphError array_io_error(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

struct ExpansionDCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string last_path_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string array_path_with_extension(std::string_view base, std::string_view ext) {
  const std::size_t slash = base.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = base.rfind('.');
  std::string out;
  // The dot counts only past the first character of the last component. In "/a/x.old" the dot is
  // at 4 and start is 3, so ".old" goes; in "/a.b/name" the dot is at 2 and start is 5, so the
  // extension is appended.
  if (dot != std::string_view::npos && dot > start) {
    out.assign(base.substr(0, dot));
  } else {
    out.assign(base);
  }
  out += '.';
  out += ext;
  return out;
}

Result<std::string> make_expansion_dir(std::string_view parent) { return make_private_dir(parent, "expanded_"); }

std::uint64_t default_expansion_ceiling() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return std::uint64_t{1} << 34;  // 16 GiB when the machine does not say
  return static_cast<std::uint64_t>(pages) * page_size();
}

namespace array_files_detail {

// Any stat failure gives nullopt, so to the loaders an unreadable status looks the same as a
// missing file.
std::optional<std::uint64_t> file_length(const std::string& path) {
  auto st = platform::file_system().stat(path);
  if (!st.ok()) return std::nullopt;
  return st->size;
}

Result<std::uint64_t> expanded_length(const std::string& path) {
  platform::FileStat st = TESSEL_TRY(platform::file_system().lstat(path));
  return st.size;
}

}  // namespace array_files_detail

Result<std::string> expand_compressed_array(const std::string& zst, const std::string& dir, std::uint64_t max_bytes) {
  TESSEL_TRY(create_dir_all(dir, 0700));
  const std::string compressed = TESSEL_TRY(platform::read_file(zst));

  std::string name = last_path_component(zst);
  if (name.empty() || !utf8_valid(name)) name = "data";
  while (name.size() >= 4 && name.ends_with(".zst")) name.resize(name.size() - 4);
  const std::string target = platform::path_join(dir, name);

  std::unique_ptr<ZSTD_DCtx, ExpansionDCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return array_io_error(IoErrorKind::OutOfMemory, "cannot allocate a zstd decompression context");

  // Created here and nowhere else: a planted file or link is refused.
  platform::File out = TESSEL_TRY(platform::with_io_context(
      platform::File::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
      "creating the expanded array", target));

  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::uint64_t written = 0;
  std::size_t pending = 0;  // non-zero while a frame is unfinished
  bool filled = false;      // the last step filled the buffer: more may be held
  // Runs only after the exclusive open succeeded, so the file it unlinks is the one created by
  // this call.
  auto refuse = [&](GraphError e) -> GraphError {
    (void)out.close();
    (void)platform::file_system().unlink(target);
    return e;
  };
  // Used-up input does not end the work: the decoder may still hold output that did not fit the
  // buffer. An unfinished frame with a part-filled buffer has nothing more to give, and the loop
  // stops there.
  while (in.pos < in.size || (pending != 0 && filled)) {
    ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &chunk, &in);
    if (ZSTD_isError(pending)) return refuse(array_io_error(IoErrorKind::InvalidData, ZSTD_getErrorName(pending)));
    // written never exceeds max_bytes, so the subtraction cannot wrap as a sum could. The test
    // precedes the write: with a bound of 32 and 24 written, a chunk of 9 is refused before
    // reaching the disk.
    if (chunk.pos > max_bytes - written) {
      return refuse(array_io_error(IoErrorKind::InvalidData,
                                   fmt::format("compressed array '{}' expands past {} bytes", zst, max_bytes)));
    }
    if (chunk.pos > 0) {
      auto wrote = platform::file_system().write_all(out.fd(), buffer.data(), chunk.pos);
      if (!wrote.ok()) return refuse(platform::io_context(std::move(wrote).error(), "writing", target));
      written += chunk.pos;
    }
    filled = chunk.pos == chunk.size;
  }
  // Empty input never enters the loop and leaves pending at zero, so it needs its own test.
  if (compressed.empty() || pending != 0) return refuse(array_io_error(IoErrorKind::UnexpectedEof, "incomplete frame"));
  TESSEL_TRY(platform::with_io_context(out.close(), "writing", target));
  return target;
}

}  // namespace tessel::storage
