/*
 * Encodes and decodes the framing around a graph container: a fixed header, the head, the sections
 * and a closing seal. On reading, bytes pass the version gate, then the header check cuts out the
 * head, the seal lookup compares its digest, and a cursor takes sections in file order, checking
 * those with a recorded digest. On writing, one function builds the header and seal and lists the
 * views in emit order; the in-memory and file writers both use that list, so they lay out the same
 * bytes. Failures found in container bytes come back as invalid-data errors. Much of what is
 * returned is views, so the caller's buffers must stay alive while the results are used.
 */
#include "graph/io/file/container.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "platform/replace_file.h"

namespace tessel::graph_file {
namespace {

// Goes from the highest byte down, so the byte at `at` ends up lowest: 01 02 00 00 gives 0x0201,
// or 513. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into
// the result. There is no bounds check, so callers make sure four bytes exist at `at`.
std::uint32_t read_u32le(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Inverse of read_u32le: appends the lowest byte first, so 513 becomes 01 02 00 00 on any host
// byte order.
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs at least four bytes, which check_container_tag asserts before calling it.
std::string describe_first_bytes(std::string_view bytes) {
  std::string hex = fmt::format("{:02x} {:02x} {:02x} {:02x}", static_cast<unsigned char>(bytes[0]),
                                static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                                static_cast<unsigned char>(bytes[3]));
  // The text form is added only if all four bytes are printable ASCII, which keeps control bytes
  // out of the message: 50 41 52 31 is followed by = "PAR1", while 50 4b 03 04 stays hex only.
  bool printable = true;
  for (std::size_t i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7e) printable = false;
  }
  if (printable) hex += fmt::format(" = \"{}\"", bytes.substr(0, 4));
  return hex;
}

}  // namespace

GraphError invalid_data(std::string message) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::InvalidData, std::move(message)));
}

GraphError legacy_bincode_error(std::string_view what) {
  return invalid_data(fmt::format(
      "Unsupported pre-0.14 bincode persistence: {}. This build reads Postcard persistence only. Open the "
      "artifact with tessel 0.13.4 and re-save or re-export it, then retry; alternatively rebuild it from the "
      "original source.",
      what));
}

// The tag is compared before the version byte is looked at, so a foreign file is reported as such
// and not as an odd version.
Result<std::string> check_container_tag(std::string_view bytes, std::string_view label) {
  TESSEL_CHECK(bytes.size() >= 4, "container tag check needs four bytes");
  if (bytes.substr(0, 3) != kContainerTag) {
    return invalid_data(fmt::format(
        "{} is not a tessel graph: it does not start with the .tqz container magic \"RGF\" (first bytes: {}). "
        "Check the path — a disk-mode graph is a directory, not a file inside it, and every .tqz tessel has "
        "ever written begins with RGF.",
        label, describe_first_bytes(bytes)));
  }
  // The version is a raw byte, not a digit character: 0x07 yields "v7", whereas the character '7'
  // is 55 and lands in the default case.
  const unsigned version = static_cast<unsigned char>(bytes[3]);
  switch (version) {
    case 3:
      return invalid_data(
          "tessel .tqz file format v3 is not supported by this binary. It predates the current RGF v5/Postcard "
          "container; the Value enum gained structured Node / Relationship / Path / List / Map variants, which "
          "changes the serialised property representation. Rebuild your graph from its original source (CSV, "
          "DataFrame, dataset loader) and save again, or downgrade tessel to the 0.9.x line if you need to read "
          "this file. If you no longer have the original source but can still run the old binary, open the file "
          "there and export a portable, format-stable copy with g.export_csv('backup/'), then rebuild here with "
          "tessel.from_blueprint('backup/blueprint.json').");
    case 4: return legacy_bincode_error(".tqz container v4");
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    // Accepted versions share one path, and the label is built from the number. Accepting a
    // further version takes a case here as well as a new upper bound in the default message.
    case 10: return fmt::format("v{}", version);
    case 0:
    case 1:
    case 2:
      return invalid_data(fmt::format(
          "Unrecognized .tqz container version {} in {}. This file was saved with an older version of tessel. "
          "Please rebuild the graph with the current version and save again. If you no longer have the original "
          "source but can still run the old binary, open the file there and export a portable copy with "
          "g.export_csv('backup/'), then rebuild here with tessel.from_blueprint('backup/blueprint.json').",
          version, label));
    default:
      return invalid_data(fmt::format(
          "File uses .tqz container version {}, but this library only supports up to version {}. Please upgrade "
          "tessel.",
          version, kContainerVersionLaned));
  }
}

// Reads up to byte 12 and validates nothing; check_header tests the size first and judges the
// values afterwards.
ContainerHeader decode_header(std::string_view bytes) {
  ContainerHeader h;
  h.version = static_cast<std::uint8_t>(bytes[3]);
  h.codec_tag = static_cast<std::uint8_t>(bytes[4]);
  h.core_data_version = read_u32le(bytes, 5);
  h.head_length = read_u32le(bytes, 9);
  return h;
}

// Emits 3 + 1 + 1 + 4 + 4 = 13 bytes, which must stay equal to kHeaderSize and match the offsets
// in decode_header.
std::string encode_header(std::uint32_t core_data_version, std::uint32_t head_length, std::uint8_t version) {
  std::string out(kContainerTag);
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(kCodecTagPostcard));
  put_u32le(out, core_data_version);
  put_u32le(out, head_length);
  return out;
}

Result<ContainerHead> check_header(std::string_view bytes, std::string version_label, bool reader_checks) {
  // Must come first, because decode_header indexes all 13 bytes without checking.
  if (bytes.size() < kHeaderSize) {
    return invalid_data(fmt::format("{} file is truncated — header incomplete", version_label));
  }
  ContainerHeader header = decode_header(bytes);
  // Without reader_checks an unknown codec tag or a newer core data version passes through, and
  // the caller can still see both in the returned header.
  if (reader_checks && header.codec_tag != kCodecTagPostcard) {
    return invalid_data(fmt::format("{} header has an invalid codec tag: unknown binary codec version {}",
                                    version_label, header.codec_tag));
  }
  // Applies in both modes, so no caller receives a head above the limit. A head of exactly
  // kMaxHeadBytes is accepted.
  if (header.head_length > kMaxHeadBytes) {
    return invalid_data(
        fmt::format("{} metadata is {} bytes; limit is {}", version_label, header.head_length, kMaxHeadBytes));
  }
  if (reader_checks && header.core_data_version > kMaxCoreDataVersion) {
    return invalid_data(fmt::format(
        "File uses core data version {} but this library only supports up to version {}. Please upgrade tessel.",
        header.core_data_version, kMaxCoreDataVersion));
  }
  // The subtraction cannot wrap, since the size was checked above. A 100-byte buffer leaves 87
  // bytes, so a head length of 88 is refused.
  if (bytes.size() - kHeaderSize < header.head_length) {
    return invalid_data(fmt::format("{} file is truncated — metadata incomplete", version_label));
  }
  ContainerHead head;
  head.header = header;
  head.head = bytes.substr(kHeaderSize, header.head_length);
  head.version_label = std::move(version_label);
  return head;
}

Result<ContainerHead> read_head_bytes(std::string_view bytes, std::string_view label) {
  // Guards the four-byte precondition of check_container_tag. Inputs of 4 to 12 bytes go on to the
  // gate, and are reported as truncated only if their version is accepted.
  if (bytes.size() < 4) return invalid_data(fmt::format("{} is too small to be a valid tessel graph.", label));
  std::string version_label = TESSEL_TRY(check_container_tag(bytes, label));
  return check_header(bytes, std::move(version_label), false);
}

HeadSeal read_head_seal(std::string_view header_and_head, std::string_view tail) {
  HeadSeal seal;
  // A tail of the wrong size or without the tag returns the default seal: state Absent, both
  // digests zero. Absence is a state and not an error, so the caller decides what it means.
  if (tail.size() != kHeadSealSize || tail.substr(0, kHeadSealTag.size()) != kHeadSealTag) return seal;
  seal.recorded = read_u32le(tail, kHeadSealTag.size());
  seal.computed = section_crc32(header_and_head);
  seal.state = seal.recorded == seal.computed ? HeadSeal::State::Verified : HeadSeal::State::Mismatch;
  return seal;
}

// Relies on `checked` coming from these same bytes: check_header has then shown that they reach
// head_end, so the subtraction below cannot wrap.
HeadSeal read_head_seal(std::string_view bytes, const ContainerHead& checked) {
  const std::size_t head_end = kHeaderSize + checked.head.size();
  // Keeps the tail from overlapping the head. With a 100-byte head, head_end is 113, so a seal is
  // looked for only from 121 bytes up.
  if (bytes.size() - head_end < kHeadSealSize) return HeadSeal{};
  return read_head_seal(bytes.substr(0, head_end), bytes.substr(bytes.size() - kHeadSealSize));
}

// Feeding the head into the running CRC of the header gives the digest of the two joined, without
// copying them together. That is the value read_head_seal computes over the contiguous bytes.
std::string encode_head_seal(std::string_view header, std::string_view head) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  // The head is at most kMaxHeadBytes, well inside zlib's 32-bit lengths.
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  std::string out(kHeadSealTag);
  put_u32le(out, static_cast<std::uint32_t>(crc));
  return out;
}

GraphError corrupt_head_error(const HeadSeal& seal) {
  return invalid_data(fmt::format(
      "the metadata head of this .tqz file is corrupt — it does not match the CRC32 digest recorded when "
      "the file was written (recorded 0x{:08x}, computed 0x{:08x}). Restore the file from a backup or rebuild the "
      "graph from its source.",
      seal.recorded, seal.computed));
}

Result<std::uint64_t> section_end(std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                                  std::string_view name) {
  std::uint64_t end = 0;
  // Without the overflow test, a huge length could wrap to a small end and pass the size
  // comparison below.
  if (__builtin_add_overflow(offset, length, &end)) {
    return invalid_data(fmt::format("{} section offset overflow", name));
  }
  // An end equal to the size is fine. Offset 100 with length 50 ends at 150, which fits a
  // container of 150 bytes but not one of 149.
  if (end > size) {
    return invalid_data(
        fmt::format("file is truncated — {} section needs {} bytes at offset {}", name, length, offset));
  }
  return end;
}

Result<std::string_view> SectionCursor::take(std::uint64_t length, std::string_view name) {
  // Must precede the substr, which would silently shorten an overlong section and throw for an
  // offset past the end. It also shows that the length fits in size_t.
  const std::uint64_t end = TESSEL_TRY(section_end(offset_, length, container_.size(), name));
  std::string_view section = container_.substr(offset_, static_cast<std::size_t>(length));
  if (digests_.has_value()) {
    auto found = digests_->find(std::string(name));
    if (found != digests_->end()) {
      std::uint32_t computed = section_crc32(section);
      if (computed != found->second) {
        return invalid_data(fmt::format(
            "the '{}' section of this .tqz file is corrupt — it does not match the CRC32 digest recorded when the "
            "file was written (recorded 0x{:08x}, computed 0x{:08x}). Restore the file from a backup or rebuild "
            "the graph from its source.",
            name, found->second, computed));
      }
    }
  }
  // The cursor moves only after every check has passed, so a failed take leaves the offset where
  // it was.
  offset_ = static_cast<std::size_t>(end);
  return section;
}

namespace {

// The same CRC-32 as zlib's crc32(), several times as fast where the
// processor multiplies without carries.
std::uint32_t serial_crc32(std::string_view bytes) { return ::libdeflate_crc32(0, bytes.data(), bytes.size()); }

// A large section's digest is taken in slices of this size side by side on
// the query pool, then the slices' digests are combined in order.
constexpr std::size_t kDigestSlice = std::size_t{1} << 20;

}  // namespace

// Wraps the single view as a one-element span; the span points at the parameter, which lives until
// the call returns.
std::uint32_t section_crc32(std::string_view bytes) {
  return section_crc32(std::span<const std::string_view>(&bytes, 1));
}

std::uint32_t section_crc32(std::span<const std::string_view> pieces) {
  // Slices of at most kDigestSlice bytes, none across two pieces.
  std::vector<std::string_view> slices;
  for (std::string_view piece : pieces)
    for (std::size_t at = 0; at < piece.size(); at += kDigestSlice) slices.push_back(piece.substr(at, kDigestSlice));
  // Empty pieces add no slices, so there may be none at all; the digest of empty input is returned
  // before digests[0] could be read out of range.
  if (slices.empty()) return serial_crc32({});
  // A single slice gains nothing from the pool and is digested on the calling thread.
  if (slices.size() < 2) return serial_crc32(slices[0]);
  // Sized up front so that each task writes only its own elements, with no lock and no
  // reallocation. The folding below needs every slice finished by the time the pool call returns.
  std::vector<std::uint32_t> digests(slices.size());
  run_in_query_pool([&] {
    parallel_detail::for_each_range(slices.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) digests[i] = serial_crc32(slices[i]);
    });
  });
  // Folds from left to right, since combining depends on order, and each step needs the byte
  // length of the right-hand slice.
  uLong crc = digests[0];
  for (std::size_t i = 1; i < slices.size(); ++i)
    crc = ::crc32_combine(crc, digests[i], static_cast<z_off_t>(slices[i].size()));
  return static_cast<std::uint32_t>(crc);
}

// `second_bytes` must be the exact length behind `second`, or the result is wrong. For three
// pieces, combine the first two, then pass that result as `first` with the third's digest and
// length.
std::uint32_t followed_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes) {
  return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_bytes)));
}

Result<void> check_head_writable(std::uint8_t container_version, std::size_t head_bytes) {
  // The same limit as in check_header, also inclusive, so what is accepted here is accepted on
  // reading.
  if (head_bytes <= kMaxHeadBytes) return ok();
  return invalid_data(
      fmt::format("v{} metadata is {} bytes; limit is {}", container_version, head_bytes, kMaxHeadBytes));
}

Result<std::vector<std::string_view>> container_views(const ContainerPieces& pieces, ContainerFraming& framing) {
  // Runs before the head size is narrowed to 32 bits below, so that cast loses nothing.
  TESSEL_TRY(check_head_writable(pieces.container_version, pieces.head.size()));
  framing.header =
      encode_header(pieces.core_data_version, static_cast<std::uint32_t>(pieces.head.size()), pieces.container_version);
  // The seal covers the header, so the header has to be final first. Both strings are filled
  // before any view is taken, because changing them later would leave the views dangling.
  framing.seal = encode_head_seal(framing.header, pieces.head);
  std::vector<std::string_view> views;
  // The 4 stands for header, head, topology and seal. The total is an upper bound, as empty
  // optional sections are skipped.
  views.reserve(4 + pieces.topology_more.size() + pieces.column_sections.size() + pieces.optional_sections.size());
  views.push_back(framing.header);
  views.push_back(pieces.head);
  views.push_back(pieces.topology);
  for (const std::string& frame : pieces.topology_more) views.push_back(frame);
  for (const std::string& section : pieces.column_sections) views.push_back(section);
  for (const std::string& section : pieces.optional_sections) {
    if (!section.empty()) views.push_back(section);
  }
  // Has to be the last view, because read_head_seal looks for the seal in the final eight bytes.
  views.push_back(framing.seal);
  return views;
}

Result<std::string> assemble_container(const ContainerPieces& pieces) {
  // Can be local because the bytes are copied into `out` before it goes away.
  ContainerFraming framing;
  std::vector<std::string_view> views = TESSEL_TRY(container_views(pieces, framing));
  std::size_t total = 0;
  for (std::string_view v : views) total += v.size();
  std::string out;
  out.reserve(total);
  for (std::string_view v : views) out.append(v);
  return out;
}

Result<std::uint64_t> write_container_file(const std::string& path, const ContainerPieces& pieces, bool fsync) {
  // Has to outlive the replace_file call, which reads the header and seal through the views. The
  // pieces are handed over as they are, without first being joined in memory.
  ContainerFraming framing;
  std::vector<std::string_view> views = TESSEL_TRY(container_views(pieces, framing));
  ReplaceOptions options;
  options.durable = fsync;
  return replace_file(path, views, options);
}

}  // namespace tessel::graph_file
