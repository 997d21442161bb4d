/*
 * Lists the files a vault build would read and folds their paths, sizes and modification times
 * into one 64-bit number, without opening the listed files. walk_vault checks the root, goes
 * through the directory tree once, sorts what it finds into notes, set-apart notes, attachments
 * and outside links, and orders each list by path. fingerprint_walk then hashes the first three
 * lists in that order, so it needs a finished walk. vault_fingerprint runs the whole chain: load
 * the declaration, walk, then hash.
 */
#include "graph/vault/build/vault_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "graph/vault/notes/text_scan.h"

namespace tessel::vault {
namespace {

namespace fs = std::filesystem;

// Compared with a directory's whole name at any depth, so "target" is skipped but "targets" is
// not.
constexpr std::array<std::string_view, 6> kToolDirectories = {"env",         "venv",         "target",
                                                              "__pycache__", "node_modules", "site-packages"};

// What one lstat tells of a directory entry: its kind (a link is never
// followed), size and modification time.
struct EntryStat {
  fs::file_type type = fs::file_type::none;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

EntryStat stat_entry(const char* path) {
  EntryStat out;
  struct stat st {};
  // A failed lstat leaves the type as none, which matches no branch in walk_vault, so an entry
  // that has just vanished is dropped.
  if (::lstat(path, &st) != 0) return out;
  if (S_ISDIR(st.st_mode)) {
    out.type = fs::file_type::directory;
  } else if (S_ISREG(st.st_mode)) {
    out.type = fs::file_type::regular;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = fs::file_type::symlink;
  } else {
    out.type = fs::file_type::unknown;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return out;
}

void take_metadata(VaultFile& file, const EntryStat& st) {
  file.size = st.type == fs::file_type::none ? 0 : st.size;
  file.modified = st.modified;
}

// Size and modification time without following a link.
void read_metadata(VaultFile& file) { take_metadata(file, stat_entry(file.path.c_str())); }

// An entry's path relative to the root, its parts joined by "/" (a part
// that is not UTF-8 is left out), and the path a build opens: the root
// joined with the relative path.
struct RelativeEntry {
  std::string rel;
  std::string path;
};

// `prefix` is the root with one trailing "/": an entry path that starts with
// it (every entry the walk lists, unless the root is spelled with "." or
// ".." parts) is cut there without taking it apart.
RelativeEntry relative_entry(const fs::path& entry, const std::string& root, const std::string& prefix) {
  const std::string& native = entry.native();
  // With root "/v" the prefix is "/v/", and "/v/a/b.md" is cut to "a/b.md" while the path is kept
  // unchanged.
  if (native.size() > prefix.size() && native.compare(0, prefix.size(), prefix) == 0) {
    std::string_view rest(native);
    rest.remove_prefix(prefix.size());
    // Text that is not UTF-8 or has doubled or trailing slashes takes the slower route below,
    // which rebuilds the relative path part by part.
    if (is_valid_utf8(rest) && rest.find("//") == std::string_view::npos && !rest.ends_with('/'))
      return {std::string(rest), native};
  }
  const fs::path relative = entry.lexically_relative(root);
  RelativeEntry out;
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if (!is_valid_utf8(text)) continue;
    if (!out.rel.empty()) out.rel += '/';
    out.rel += text;
  }
  out.path = (fs::path(root) / relative).string();
  return out;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool skip_entry_matches(std::string_view entry, std::string_view name, std::string_view rel) {
  entry = trim_slashes(entry);
  if (entry.empty()) return false;
  // An entry without a slash matches a directory name at any depth. One with a slash is anchored
  // at the root: "a/b" matches "a/b" and "a/b/c" but not "a/bc", because the character after the
  // match must be a slash.
  if (entry.find('/') == std::string_view::npos) return entry == name;
  return rel == entry || (rel.size() > entry.size() && rel.starts_with(entry) && rel[entry.size()] == '/');
}

// Directory iteration promises no order, and fingerprint_walk depends on order, so without this
// sort an unchanged vault could give different fingerprints.
void sort_files(std::vector<VaultFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const VaultFile& a, const VaultFile& b) { return a.rel_path < b.rel_path; });
}

// FNV-1a over 64 bits: xor the byte in first, then multiply, with unsigned overflow wrapping. The
// state carries over between calls, so the order of the folds matters.
void fold_bytes(std::uint64_t& state, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    state ^= bytes[i];
    state *= 0x100000001b3ull;
  }
}

void fold_u64(std::uint64_t& state, std::uint64_t v) {
  unsigned char le[8];
  // Writes the low byte first whatever the machine's byte order, so 258 gives 02 01 and then six
  // zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
  fold_bytes(state, le, 8);
}

void fold_file(std::uint64_t& state, const VaultFile& file) {
  // Folding the length before the path marks where the path ends, so its bytes cannot run into the
  // size that follows.
  fold_u64(state, file.rel_path.size());
  fold_bytes(state, file.rel_path.data(), file.rel_path.size());
  fold_u64(state, file.size);
  // A missing time gets the bit pattern of the smallest 64-bit integer, which keeps it distinct
  // from a real time of 0.
  fold_u64(state, file.modified ? static_cast<std::uint64_t>(*file.modified) : 0x8000000000000000ull);
}

}  // namespace

std::optional<std::string> check_vault_root(const std::string& root) {
  std::error_code ec;
  // status follows links, so a root that is itself a link to a directory is accepted, unlike links
  // found inside the vault.
  const fs::file_status status = fs::status(root, ec);
  if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
    return "MDV bundle path does not exist: " + lossy_utf8(root);
  if (status.type() != fs::file_type::directory) return "MDV bundle path is not a directory: " + lossy_utf8(root);
  return std::nullopt;
}

Expected<VaultWalk, std::string> walk_vault(const std::string& root, const VaultOptions& options) {
  if (auto failure = check_vault_root(root)) return unexpected(std::move(*failure));
  std::vector<std::string> skip = options.skip_dirs;
  skip.insert(skip.end(), options.config.declared_skip_dirs.begin(), options.config.declared_skip_dirs.end());
  const DialectSwitches& sw = options.config.switches;
  VaultWalk walk;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return walk;
  const fs::recursive_directory_iterator end;
  const std::string prefix = root.ends_with('/') ? root : root + '/';
  std::error_code root_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  const auto leaves_root = [&](const fs::path& link) {
    std::error_code link_ec;
    const fs::path target = fs::canonical(link, link_ec);
    if (link_ec || root_ec) return false;  // a dangling link reads nothing
    // Compares whole path components rather than characters. For root "/v", target "/v/a" uses up
    // the root and stays inside, while "/v2/a" differs at "v2" and counts as outside.
    auto [r, t] = std::mismatch(canonical_root.begin(), canonical_root.end(), target.begin(), target.end());
    return r != canonical_root.end();
  };
  while (it != end) {
    const fs::directory_entry& entry = *it;
    RelativeEntry relative = relative_entry(entry.path(), root, prefix);
    // Refers into relative, whose rel is moved into the file record further down, so it must not
    // be read after that move.
    const std::string& rel = relative.rel;
    const std::string name = entry.path().filename().string();
    const EntryStat st = stat_entry(entry.path().c_str());
    if (st.type == fs::file_type::directory) {
      if (is_valid_utf8(name)) {
        bool skipped = name.starts_with('.') ||
                       std::find(kToolDirectories.begin(), kToolDirectories.end(), name) != kToolDirectories.end();
        for (const std::string& s : skip) skipped = skipped || skip_entry_matches(s, name, rel);
        // Has to run before the increment below, which is the step that would enter the directory.
        if (skipped) it.disable_recursion_pending();
      }
    } else if (st.type == fs::file_type::symlink) {
      // Links are not collected as notes or attachments, even when they point inside the vault;
      // those leading out are only listed.
      if (is_valid_utf8(name) && !name.starts_with('.') && leaves_root(entry.path())) walk.outside_links.push_back(rel);
    } else if (st.type == fs::file_type::regular && is_valid_utf8(name)) {
      VaultFile file;
      file.rel_path = std::move(relative.rel);
      file.path = std::move(relative.path);
      if (!name.ends_with(".md")) {
        // The ".md" test is case-sensitive, so "A.MD" lands here as an attachment. Names with a
        // leading dot are left out only on this branch.
        if (sw.collect_attachments && !name.starts_with('.')) {
          take_metadata(file, st);
          walk.attachments.push_back(std::move(file));
        }
      } else {
        take_metadata(file, st);
        if (name == "index.md" && sw.folder_index_notes) {
          const std::size_t slash = file.rel_path.rfind('/');
          // The key is the folder part: "a/b/index.md" is stored under "a/b", and an index.md at
          // the root under the empty string. The path is copied here before the file is moved on
          // the next line.
          walk.folder_index[slash == std::string::npos ? std::string() : file.rel_path.substr(0, slash)] = file.path;
          walk.set_apart_notes.push_back(std::move(file));
        } else if (name == "log.md" && sw.log_notes) {
          walk.set_apart_notes.push_back(std::move(file));
        } else {
          walk.notes.push_back(std::move(file));
        }
      }
    }
    it.increment(ec);
    if (ec) {
      // An entry that vanished or cannot be listed is dropped; the walk goes on.
      ec.clear();
    }
  }
  sort_files(walk.notes);
  sort_files(walk.set_apart_notes);
  sort_files(walk.attachments);
  std::sort(walk.outside_links.begin(), walk.outside_links.end());
  return walk;
}

bool is_vault_cache_file(std::string_view rel_path) {
  const std::size_t slash = rel_path.find('/');
  // Only files directly inside ".tessel" qualify: ".tessel/graph.tqz" does,
  // ".tessel/sub/graph.tqz" does not.
  if (slash == std::string_view::npos || rel_path.substr(0, slash) != ".tessel") return false;
  const std::string_view name = rel_path.substr(slash + 1);
  if (name.empty() || name.find('/') != std::string_view::npos || !is_valid_utf8(name)) return false;
  return name == "export-manifest.json" || name == "graph.tqz" || name == "graph.tqz.lock" ||
         name == "graph.tqz.lock-owner" || name.starts_with("graph.tqz.tmp.");
}

std::uint64_t fingerprint_walk(const std::string& root, const VaultWalk& walk, Dialect dialect) {
  std::uint64_t state = kFnvOffsetBasis;
  for (const VaultFile& f : walk.notes) fold_file(state, f);
  for (const VaultFile& f : walk.set_apart_notes) fold_file(state, f);
  for (const VaultFile& f : walk.attachments) fold_file(state, f);
  // The walk skips directories with a leading dot, so the files in ".tessel" have to be added
  // separately, and only for this dialect.
  if (dialect != Dialect::Obsidian) return state;
  std::vector<VaultFile> own;
  const fs::path dot = fs::path(root) / ".tessel";
  std::error_code ec;
  // symlink_status does not follow links, so a ".tessel" that is a link adds nothing to the
  // fingerprint.
  if (!fs::is_directory(fs::symlink_status(dot, ec))) return state;
  fs::recursive_directory_iterator it(dot, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular && !type_ec) {
      VaultFile file;
      file.rel_path = ".tessel/" + it->path().lexically_relative(dot).generic_string();
      file.path = it->path().string();
      // Without this test, rewriting a cache file would change the fingerprint although no vault
      // content had changed.
      if (!is_vault_cache_file(file.rel_path)) {
        read_metadata(file);
        own.push_back(std::move(file));
      }
    }
    it.increment(ec);
    if (ec) ec.clear();
  }
  sort_files(own);
  for (const VaultFile& f : own) fold_file(state, f);
  return state;
}

Expected<std::uint64_t, std::string> vault_fingerprint(const std::string& root, const VaultOptions& options) {
  VaultOptions resolved = options;
  std::vector<std::string> warnings;
  // Loads into the copy because options is const. The walk's skip list and the dialect are both
  // taken from that copy, so the load comes first; its warnings are not passed on.
  if (auto failure = load_vault_declaration(root, resolved, warnings)) return unexpected(std::move(*failure));
  auto walk = walk_vault(root, resolved);
  if (!walk.ok()) return unexpected(walk.error());
  return fingerprint_walk(root, *walk, resolved.dialect);
}

}  // namespace tessel::vault
