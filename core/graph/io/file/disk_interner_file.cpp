// The interned names of a generation, "interner.bin.zst": a zstd frame of
// the 9-byte sidecar frame ("TQZDSC1", a zero byte, codec tag 2) followed by
// the names as "postcard-v1": a varint count, then each name as a varint
// byte length and its UTF-8 bytes, in sorted order. An older generation
// holds "interner.json" instead: one JSON object whose values are the names.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include "datatypes/binary_codec.h"
#include "datatypes/json_reader.h"
#include "datatypes/postcard.h"
#include "graph/storage/disk/file_checksums.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace disk_generation_parts {

std::string disk_interner_payload(const StringInterner& interner) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter w(bytes);
  std::vector<std::string_view> names = interner.sorted_names();
  w.write_length(names.size());
  for (std::string_view name : names) w.write_str(name);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace disk_generation_parts

namespace {

// The names of the interner, framed like every binary sidecar; a file
// without the frame is the retired format and is refused by name.
Result<void> read_disk_interner(DirGraph& g, const std::string& path) {
  const std::string stored = TESSEL_TRY(platform::read_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, stored));
  std::string content = TESSEL_TRY(decompress_section(stored, kMaxDiskSidecarPayload, nullptr, kDiskInternerFile));
  auto framed = metadata::detail::admit_disk_sidecar(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
      content.capacity());
  if (!framed.ok()) return metadata::payload_file_error(path, std::move(framed).message());
  PostcardReader r(*framed);
  auto fail = [&](std::string_view why) {
    return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}': postcard-v1 decode failed: {}", path, why));
  };
  auto count = r.read_length(1);
  if (!count.ok()) return fail(count.message());
  for (std::size_t i = 0; i < *count; ++i) {
    auto name = r.read_str();
    if (!name.ok()) return fail(name.message());
    TESSEL_TRY(intern_name(g.interner, *name));
  }
  if (!r.at_end()) return fail(fmt::format("{} trailing bytes", r.remaining()));
  return ok();
}

// The names of an older generation's "interner.json": one JSON object whose
// values are the names (its keys are not used), only white space after it.
Result<void> read_json_interner(DirGraph& g, const std::string& path) {
  const std::string text = TESSEL_TRY(platform::read_file(path));
  TESSEL_TRY(disk::check_generation_bytes(path, text));
  metadata::JsonReader r(text);
  std::vector<std::string> names;
  bool parsed = [&] {
    if (r.peek_token() != '{') return r.invalid_type("a map");
    r.advance();
    bool first = true;
    std::string key;
    for (;;) {
      const int next = r.object_next(first, key);
      if (next < 0) return false;
      if (next == 0) break;
      std::string name;
      if (!r.object_colon() || !metadata::read_string(r, name)) return false;
      names.push_back(std::move(name));
    }
    r.skip_ws();
    return r.at_end() || r.fail_peek("trailing characters");
  }();
  if (!parsed) return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}': {}", path, r.error().to_string()));
  for (const std::string& name : names) TESSEL_TRY(intern_name(g.interner, name));
  return ok();
}

}  // namespace

namespace disk_generation_parts {

// The interner of a generation: "interner.bin.zst", else an older
// generation's "interner.json", else none (it starts empty).
Result<void> read_generation_interner(DirGraph& g, const std::string& dir) {
  const std::string framed = path_join(dir, kDiskInternerFile);
  if (file_system().stat(framed).ok()) return read_disk_interner(g, framed);
  TESSEL_TRY(disk::check_generation_file_absent(framed));
  const std::string json = path_join(dir, kDiskJsonInternerFile);
  if (file_system().stat(json).ok()) return read_json_interner(g, json);
  return ok();
}

}  // namespace disk_generation_parts

}  // namespace tessel::graph_file
