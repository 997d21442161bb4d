/*
 * Writes the files of a vault export and keeps a manifest of path and digest pairs, so that a
 * later export can tell its own files from ones somebody added or edited. A caller fills an
 * ExportSync with the destination and the recorded entries, calls write_export_file for each
 * output, and then calls finish_export once. During the writes, owned collects what the new
 * manifest will list. finish_export treats recorded paths missing from owned as stale, deletes or
 * refuses them, and writes the manifest last. File contents, the manifest's included, go through
 * replace_export_file.
 */
#include "graph/vault/export/export_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

namespace fs = std::filesystem;

// Counted in bytes, not characters, and applied to the name before a caller adds any extension.
constexpr std::size_t kMaxStemBytes = 200;

std::string system_message(int err) { return std::strerror(err); }

// An empty file gives an empty string, not nullopt: inserting nothing marks only buffer as failed,
// while the check looks at in.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Creates the directories of rel_dir under the destination one by one,
// refusing any component that exists as something other than a directory
// (a link included): nothing is ever written through a link.
std::optional<std::string> make_export_dirs(const std::string& destination, std::string_view rel_dir) {
  // For "a/b" this makes destination/a and then destination/a/b. The destination itself must
  // already exist, because mkdir creates one level at a time.
  std::string current = destination;
  std::size_t from = 0;
  while (from < rel_dir.size()) {
    std::size_t slash = rel_dir.find('/', from);
    if (slash == std::string_view::npos) slash = rel_dir.size();
    current += "/";
    current += rel_dir.substr(from, slash - from);
    from = slash + 1;
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return "creating " + current + ": " + system_message(ENOTDIR) + " (not a directory inside the export)";
      continue;
    }
    if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST)
      return "creating " + current + ": " + system_message(errno);
  }
  return std::nullopt;
}

std::optional<std::string> replace_export_file(ExportSync& sync, const std::string& rel_path, const std::string& full,
                                               std::string_view bytes, const std::string& digest,
                                               std::optional<std::int64_t> modified) {
  const std::size_t slash = rel_path.rfind('/');
  if (slash != std::string::npos) {
    if (auto failure = make_export_dirs(sync.destination, std::string_view(rel_path).substr(0, slash))) return failure;
  }
  struct stat st {};
  // rename would replace a link itself rather than its target, so this check is what leaves a link
  // at the final name in place.
  if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "writing " + full + ": " + system_message(ELOOP) + " (the file is a link)";
  static std::atomic<std::uint64_t> counter{0};
  // The process id and counter keep names apart between processes and calls, as in
  // "a.md.tessel-tmp.4242.0". Staying in the target's directory keeps the later rename within one
  // file system.
  const std::string temporary = full + ".tessel-tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return "writing " + full + ": " + system_message(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked: if 60 of 100 go out, the next pass sends the other
    // 40. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return "writing " + full + ": " + system_message(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Set after the last write, since writing would update the time again, and before the rename, so
  // the file appears under its final name with the right time. UTIME_OMIT leaves the access time
  // alone.
  if (modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*modified);
    times[1].tv_nsec = 0;
    if (::futimens(fd, times) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return "setting the modification time of " + full + ": " + system_message(err);
    }
  }
  // close can report a write error that was held back, so the rename waits for its result.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return "writing " + full + ": " + system_message(err);
  }
  if (::rename(temporary.c_str(), full.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return "writing " + full + ": " + system_message(err);
  }
  // Reached only after the rename, so a failed write is neither counted nor listed as owned.
  ++sync.report.files_written;
  sync.owned[rel_path] = digest;
  return std::nullopt;
}

std::optional<std::string> write_manifest(const std::string& destination, const ManifestEntries& owned) {
  if (auto failure = make_export_dirs(destination, ".tessel")) return failure;
  // replace_export_file updates the sync it is given. A scratch one keeps the manifest out of the
  // export's file count and out of its own entries.
  ExportSync scratch;
  scratch.destination = destination;
  const std::string text = manifest_text(owned);
  const std::string full = destination + "/.tessel/export-manifest.json";
  if (auto failure = replace_export_file(scratch, ".tessel/export-manifest.json", full, text, "", std::nullopt))
    return failure;
  return std::nullopt;
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t from = 0;
  // Both kinds of slash separate parts, so "a\\..\\b" is refused while "a..b" passes. After a
  // trailing slash, from equals the size and the last part is empty.
  while (from <= path.size()) {
    const std::size_t cut = path.find_first_of("/\\", from);
    const std::string_view part =
        path.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (part == "..") return false;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return true;
}

std::string note_file_name(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    // Each reserved character becomes one dash: "a/b: c." turns into "a-b- c." here, and the
    // trimming below drops the final dot.
    const bool reserved = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
                          std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
    if (reserved)
      out += '-';
    else
      out.append(text.substr(at, n));
    at += n;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  {
    std::string_view view = out;
    while (!view.empty()) {
      auto [cp, n] = decode_at(view, 0);
      if (!is_unicode_space(cp)) break;
      view.remove_prefix(n);
    }
    out = std::string(view);
  }
  // Reached with nothing left for input such as "..." or only spaces. A lone "/" gives "-"
  // instead.
  if (out.empty()) return "untitled";
  if (out.size() > kMaxStemBytes) {
    // Cut on a character boundary and keep names apart by a digest of the whole.
    std::size_t cut = kMaxStemBytes - 17;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // At most 183 bytes are kept, and a dash plus 16 digits brings the name to 200 or less. The
    // digest is taken from the uncut name, because the right side is worked out before out is
    // assigned.
    out = out.substr(0, cut) + "-" + content_digest(out).substr(0, 16);
  }
  return out;
}

std::string content_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first, so 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string manifest_text(const ManifestEntries& owned) {
  std::string out = "{\n";
  if (owned.empty()) {
    out += "  \"files\": {},\n";
  } else {
    out += "  \"files\": {\n";
    std::size_t i = 0;
    // The map is sorted by path, so the same entries give the same manifest bytes. dump adds the
    // quotes and escapes, and throws on text that is not UTF-8.
    for (const auto& [path, digest] : owned) {
      out += "    " + nlohmann::json(path).dump() + ": " + nlohmann::json(digest).dump();
      out += ++i < owned.size() ? ",\n" : "\n";
    }
    out += "  },\n";
  }
  out += "  \"tessel_vault\": 1\n}\n";
  return out;
}

Expected<ManifestEntries, std::string> read_vault_export_manifest(const std::string& destination) {
  const std::string path = destination + "/.tessel/export-manifest.json";
  ManifestEntries recorded;
  std::error_code ec;
  // With no manifest, as on a first export, the result is an empty record and not an error. A link
  // in its place is treated the same way.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return recorded;
  std::optional<std::string> text = read_whole(path);
  if (!text) return unexpected("reading " + path + ": " + system_message(errno));
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 12: ..."
    std::string what = e.what();
    if (auto cut = what.find("] "); cut != std::string::npos && what.starts_with("[json.exception"))
      what.erase(0, cut + 2);
    return unexpected(path + ": not valid JSON: " + what);
  }
  const nlohmann::json* version = json.is_object() && json.contains("tessel_vault") ? &json["tessel_vault"] : nullptr;
  // is_number_integer also accepts unsigned values. One above INT64_MAX would turn negative in the
  // signed read below, 18446744073709551615 becoming -1, so it is rejected here.
  if (version == nullptr || !(version->is_number_integer()) ||
      (version->is_number_unsigned() && version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return unexpected(path + ": no `tessel_vault` version");
  if (version->get<std::int64_t>() != 1)
    return unexpected(path + ": `tessel_vault: " + std::to_string(version->get<std::int64_t>()) +
                      "` is not a manifest version this build writes (1)");
  if (!json.contains("files") || !json["files"].is_object()) return unexpected(path + ": no `files` object");
  std::map<std::string, const nlohmann::json*> members;
  for (auto it = json["files"].begin(); it != json["files"].end(); ++it) members[it.key()] = &it.value();
  for (const auto& [name, value] : members) {
    if (!value->is_string()) return unexpected(path + ": `files." + name + "` is not a hash string");
    // finish_export joins recorded names to the destination and may delete the result, so an entry
    // such as "../x" is dropped rather than followed out of it.
    if (!is_safe_relative_path(name)) continue;
    recorded[name] = value->get<std::string>();
  }
  return recorded;
}

std::optional<std::string> write_export_file(ExportSync& sync, const std::string& rel_path, std::string_view bytes,
                                             std::optional<std::int64_t> modified) {
  const std::string digest = content_digest(bytes);
  const std::string full = sync.destination + "/" + rel_path;
  struct stat st {};
  const bool is_link = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // A link's target is not read. Its digest stays empty, so it does not match a recorded SHA-256,
  // and the force branches below exclude links as well.
  std::optional<std::string> existing = is_link ? std::nullopt : read_whole(full);
  const auto recorded = sync.recorded.find(rel_path);
  // With nothing at the path there is nothing to protect, so a file deleted since the last export
  // is written again.
  if (!existing && !is_link) return replace_export_file(sync, rel_path, full, bytes, digest, modified);
  const std::string existing_digest = existing ? content_digest(*existing) : std::string();
  if (recorded == sync.recorded.end()) {
    if (sync.force && !is_link) return replace_export_file(sync, rel_path, full, bytes, digest, modified);
    // A refusal is not a failure: the caller gets nullopt and the export goes on, with the details
    // in the report.
    ++sync.report.files_refused;
    sync.report.refusals.push_back(rel_path + ": not written by an export (use force to replace)");
    return std::nullopt;
  }
  if (existing_digest != recorded->second) {
    if (sync.force && !is_link) return replace_export_file(sync, rel_path, full, bytes, digest, modified);
    ++sync.report.files_refused;
    sync.report.refusals.push_back(rel_path + ": edited since the last export (use force to replace)");
    // Keeping the old digest stops finish_export from treating the file as stale, and lets the
    // next export still see that it was edited.
    sync.owned[rel_path] = recorded->second;
    return std::nullopt;
  }
  // The file on disk is as the last export left it, so it may be replaced. If the new bytes are
  // the same too, nothing is written and modified is not applied.
  if (existing_digest != digest) return replace_export_file(sync, rel_path, full, bytes, digest, modified);
  ++sync.report.files_unchanged;
  sync.owned[rel_path] = digest;
  return std::nullopt;
}

// Call it after the last write_export_file: a recorded path not yet in owned counts as stale and
// may be deleted.
Expected<ExportReport, std::string> finish_export(ExportSync sync) {
  for (const auto& [path, digest] : sync.recorded) {
    if (sync.owned.contains(path)) continue;
    const std::string full = sync.destination + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::optional<std::string> existing = read_whole(full);
    if (!existing) continue;
    // A stale file goes only if its content still matches the recorded digest; force removes
    // edited ones too.
    if (content_digest(*existing) == digest || sync.force) {
      if (::unlink(full.c_str()) != 0) {
        const std::string message = "removing " + full + ": " + system_message(errno);
        // Files deleted earlier in this loop stay listed in the merged manifest. That does no
        // harm, as the next run finds them missing and passes over them.
        write_manifest_after_failure(sync);
        return unexpected(message);
      }
      ++sync.report.files_deleted;
    } else {
      ++sync.report.files_refused;
      sync.report.refusals.push_back(path + ": edited since the last export, not deleted");
      // Keeps the entry in the new manifest, so later exports go on treating the file as one they
      // once wrote.
      sync.owned[path] = digest;
    }
  }
  std::stable_sort(sync.report.refusals.begin(), sync.report.refusals.end());
  if (auto failure = write_manifest(sync.destination, sync.owned)) return unexpected(std::move(*failure));
  return std::move(sync.report);
}

void write_manifest_after_failure(const ExportSync& sync) {
  ManifestEntries merged = sync.recorded;
  // Entries from this export win: recorded {a: d1, b: d2} and owned {a: d3} merge to {a: d3, b:
  // d2}. If a kept d1, the next export would take its new content for an edit and refuse it.
  for (const auto& [path, digest] : sync.owned) merged[path] = digest;
  (void)write_manifest(sync.destination, merged);
}

}  // namespace tessel::vault
