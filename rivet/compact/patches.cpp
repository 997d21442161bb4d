/*
 * Reduces the patches of a thread's files, by byte size, by line count or completely. Each step
 * visits the file objects, saves the patch through store_patch and then replaces or removes it.
 * The id left in the file links the steps: once it is set, later steps reuse it and store nothing
 * new.
 */
#include "rivet/compact/patches.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rivet/compact/collapse.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

std::uint64_t patch_line_count(const std::string& patch) {
  return static_cast<std::uint64_t>(std::count(patch.begin(), patch.end(), '\n')) + 1;
}

// Values that json_unsigned does not accept count as 0, as does a missing key.
std::uint64_t count_field(const json& file, const char* key) {
  const auto it = file.find(key);
  return it == file.end() ? 0 : json_unsigned(*it).value_or(0);
}

// Ends before the newline of the k-th line: "a\nb\nc" with k = 2 finds newlines at 1 and 3 and
// keeps "a\nb". A patch with fewer lines is kept whole.
std::string patch_preview(const std::string& patch, std::uint64_t k, std::uint64_t more) {
  std::size_t end = 0;
  std::uint64_t kept = 0;
  while (kept < k) {
    const std::size_t lf = patch.find('\n', end);
    if (lf == std::string::npos) {
      end = patch.size();
      break;
    }
    ++kept;
    end = kept == k ? lf : lf + 1;
  }
  return fmt::format("{}\n\n... [{} more lines]", std::string_view(patch).substr(0, end), more);
}

// Entries that are not objects are skipped. The callback may change keys of its file but must not
// resize the array being walked.
template <class Fn>
void each_file(json& thread, Fn fn) {
  if (!thread.is_object()) return;
  const auto files = thread.find("files");
  if (files == thread.end() || !files->is_array()) return;
  for (json& file : *files) {
    if (file.is_object()) fn(file);
  }
}

// The pointer refers into the file and is dead once "patch" is erased or replaced.
const std::string* patch_of(const json& file) {
  const auto it = file.find("patch");
  return it != file.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// An id already in the file wins, even with a null store, so one patch is not stored twice.
std::optional<std::string> store_patch(const json& file, const std::string& patch, json* store) {
  if (const auto id = file.find("patch_id"); id != file.end() && id->is_string()) return id->get<std::string>();
  if (store == nullptr) return std::nullopt;
  const std::string id = fmt::format("patch_{}", next_element_number(*store));
  const auto name = file.find("filename");
  (*store)[id] = json{{"type", "patch"},
                      {"filename", name != file.end() && name->is_string() ? name->get<std::string>() : ""},
                      {"additions", count_field(file, "additions")},
                      {"deletions", count_field(file, "deletions")},
                      {"total_lines", patch_line_count(patch)},
                      {"content", patch}};
  return id;
}

std::size_t collapse_oversized_patches(json& thread, std::uint64_t limit, json* store) {
  std::size_t collapsed = 0;
  each_file(thread, [&](json& file) {
    const std::string* p = patch_of(file);
    if (p == nullptr || p->size() <= limit) return;
    // Copied because the next line destroys the string p points to.
    const std::string patch = *p;
    file.erase("patch");
    const std::uint64_t lines = patch_line_count(patch);
    const auto id = store_patch(file, patch, store);
    // The comparison keeps the unsigned subtraction from wrapping when a patch is large in bytes
    // but has few lines.
    file["patch_preview"] = patch_preview(patch, 20, lines > 20 ? lines - 20 : 0);
    if (id) file["patch_id"] = *id;
    ++collapsed;
  });
  return collapsed;
}

void collapse_long_patches(json& thread, std::uint64_t min_lines, std::uint64_t preview_lines, json* store) {
  each_file(thread, [&](json& file) {
    const std::string* p = patch_of(file);
    if (p == nullptr || p->empty()) return;
    const std::uint64_t lines = patch_line_count(*p);
    // A patch with exactly min_lines lines stays.
    if (lines <= min_lines) return;
    const std::string patch = *p;
    const auto id = store_patch(file, patch, store);
    file.erase("patch");
    file["patch_preview"] = patch_preview(patch, preview_lines, lines > preview_lines ? lines - preview_lines : 0);
    if (id) file["patch_id"] = *id;
  });
}

void remove_all_patches(json& thread, json* store) {
  each_file(thread, [&](json& file) {
    // Storing comes before erasing. A file reduced earlier has no patch left, so it just loses its
    // preview and keeps its id.
    if (const std::string* p = patch_of(file); p != nullptr && !p->empty()) {
      if (const auto id = store_patch(file, *p, store)) file["patch_id"] = *id;
    }
    file.erase("patch");
    file.erase("patch_preview");
  });
}

// Gives ids to patches that stay in the thread, so they can be looked up like the shortened ones.
void assign_patch_ids(json& thread, json* store) {
  each_file(thread, [&](json& file) {
    if (file.contains("patch_id")) return;
    const std::string* p = patch_of(file);
    if (p == nullptr || p->empty()) return;
    if (const auto id = store_patch(file, *p, store)) file["patch_id"] = *id;
  });
}

}  // namespace tessel::rivet
