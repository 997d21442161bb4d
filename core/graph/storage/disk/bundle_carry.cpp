/*
 * Brings index files from the directories a graph reads from into a destination directory, then
 * drops the v2 bundles there that do not hold together. The carry pass walks the sources in order
 * and links each accepted file under its own name, so a later source replaces an earlier one. The
 * check pass runs only after all sources are done, because one bundle spans several files. I/O
 * errors while carrying end the call, whereas a bad bundle only costs its own files and yields a
 * message.
 */
#include "graph/storage/disk/bundle_carry.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/property_index_bundle.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

constexpr std::array<std::string_view, 4> kCarriedPrefixes = {"conn_type_index_", "peer_count_", kTypedBundlePrefix,
                                                              kGlobalBundlePrefix};
constexpr std::array<std::string_view, 4> kMemberSuffixes = {"_meta.bin", "_keys.bin", "_offsets.bin", "_ids.bin"};

// Looks only at the start of the name, so every file of an index passes, whatever its suffix.
bool carried(std::string_view name) {
  for (std::string_view p : kCarriedPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// Checks one v2 bundle of the stage by its meta file name; the message of
// what is wrong, or none.
std::optional<std::string> bundle_problem(const std::string& dir, const std::string& meta_name) {
  // The caller passes only names with one of the two v2 prefixes, so a name that is not global is
  // typed. The kind taken from the name must then agree with the one in the metadata.
  const bool global = meta_name.starts_with(kGlobalBundlePrefix);
  const std::string path = path_join(dir, meta_name);
  auto st = file_system().lstat(path);
  if (!st.ok() || !st->is_regular || st->is_symlink)
    return global ? "global v2 metadata path is not a regular file" : "v2 metadata path is not a regular file";
  auto meta = read_bundle_meta(path);
  // Failures become text here instead of an error result, so one unreadable bundle does not end
  // the whole copy.
  if (!meta.ok()) return meta.error().to_string();
  if (global && !meta->identity.global) return std::string("global filename contains typed metadata");
  if (!global && meta->identity.global) return std::string("typed filename contains global metadata");
  // The base name is derived again from the identity in the metadata; a renamed meta file
  // therefore fails the comparison below even if its contents are intact.
  auto base = bundle_base_name(global ? kGlobalBundlePrefix : kTypedBundlePrefix, meta->identity);
  if (!base.ok()) return base.error().to_string();
  if (*base + std::string(kBundleMetaSuffix) != meta_name)
    return global ? "global v2 metadata digest does not match its filename"
                  : "v2 metadata digest does not match its filename";
  // Opening has three outcomes: an error, a result that tests false, reported as incomplete, and
  // an opened index, which is dropped at return since only the check matters.
  auto opened = open_property_index(bundle_member_paths(dir, *base), &meta->identity);
  if (!opened.ok()) return opened.error().to_string();
  if (!*opened) return global ? "global v2 bundle is incomplete" : "typed v2 bundle is incomplete";
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> typed_bundle_member_names(std::string_view type, std::string_view property) {
  const std::array<std::string, 8> paths = TESSEL_TRY(typed_bundle_candidate_paths("", type, property));
  std::vector<std::string> out;
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // string.
  for (const std::string& p : paths) out.push_back(p.substr(p.find_last_of('/') + 1));
  return out;
}

Result<std::vector<std::string>> copy_persisted_indexes(const std::vector<std::string>& sources,
                                                        const std::string& dest,
                                                        const absl::flat_hash_set<std::string>& excluded) {
  platform::FileSystem& fs = file_system();
  for (const std::string& source : sources) {
    auto st = fs.stat(source);
    if (!st.ok() || !st->is_directory || source == dest) continue;
    const std::vector<std::string> names =
        TESSEL_TRY(platform::with_io_context(fs.list_dir(source), "reading", source));
    for (const std::string& name : names) {
      const std::string from = path_join(source, name);
      // lstat looks at the entry itself, so a symbolic link is skipped and not followed.
      platform::FileStat entry = TESSEL_TRY(platform::with_io_context(fs.lstat(from), "reading", from));
      if (!entry.is_regular || entry.is_symlink || excluded.contains(name) || !carried(name)) continue;
      const std::string to = path_join(dest, name);
      if (auto gone = fs.unlink(to); !gone.ok() && !has_io_kind(gone.error(), IoErrorKind::NotFound))
        return platform::io_context(std::move(gone).error(), "removing", to);
      // Index files are never rewritten in place (a rebuild writes new files
      // and renames them over), so the generation shares the source's file
      // rather than copying its bytes; copied where the file system cannot link.
      TESSEL_TRY(link_published_file(from, to));
    }
  }

  std::vector<std::string> left_out;
  // Lists everything now in the destination, so bundles that were there before the carry are
  // checked too.
  auto names = fs.list_dir(dest);
  if (!names.ok()) {
    if (has_io_kind(names.error(), IoErrorKind::NotFound)) return left_out;
    return platform::io_context(std::move(names).error(), "reading", dest);
  }
  for (const std::string& name : *names) {
    if (!(name.starts_with(kTypedBundlePrefix) || name.starts_with(kGlobalBundlePrefix)) ||
        !name.ends_with(kBundleMetaSuffix))
      continue;
    auto problem = bundle_problem(dest, name);
    if (!problem) continue;
    const std::string base = name.substr(0, name.size() - kBundleMetaSuffix.size());
    // Results are ignored because an incomplete bundle may lack some of these files.
    for (std::string_view suffix : kMemberSuffixes) (void)fs.unlink(path_join(dest, base + std::string(suffix)));
    std::string message = fmt::format("index '{}' left out of the generation: {}", base, *problem);
    std::fprintf(stderr, "warning: %s\n", message.c_str());
    left_out.push_back(std::move(message));
  }
  return left_out;
}

}  // namespace tessel::disk
