/*
 * Searches GitHub code for a package once per manifest kind and keeps the hits whose repository
 * owner is among the given logins. Each such manifest is then downloaded, because a search hit
 * alone does not show that a line names the package as a whole word. Owners, logins and the
 * package are compared in lower case, while the evidence keeps the file's own spelling.
 */
#include "rivet/screen/adopters.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "datatypes/unicode_chars.h"
#include "rivet/common/text.h"
#include "rivet/github/github_client.h"
#include "rivet/screen/screen_fetches.h"

namespace tessel::rivet::screen {

namespace {

using nlohmann::json;
namespace ut = cypher::exec;

constexpr std::string_view kManifestFiles[] = {"Cargo.toml", "pyproject.toml", "requirements.txt", "package.json"};
constexpr std::size_t kEvidenceChars = 80;

std::string string_at(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  // A missing key or a value of another type reads as empty, so odd API replies need no separate
  // handling.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool joins_word(const std::vector<char32_t>& chars, std::size_t at) {
  const char32_t c = chars[at];
  return ut::is_alphanumeric(c) || c == U'-' || c == U'_';
}

// The declaring line of the body, as read (not lower-cased), if any.
std::optional<std::string_view> declaring_line(std::string_view body, std::string_view package_lower) {
  for (std::string_view line : split_lines(body)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Matching is done on a lower-cased copy, but the original line is returned for use as
    // evidence.
    if (line_declares_package(ut::to_lower_full(line), package_lower)) return line;
  }
  return std::nullopt;
}

}  // namespace

bool line_declares_package(std::string_view line_lower, std::string_view package_lower) {
  if (package_lower.empty()) return false;
  const std::size_t at = line_lower.find(package_lower);
  if (at == std::string_view::npos) return false;
  // Decoded to characters because the neighbour may be a multi-byte letter. With package "serde",
  // the line "serde = 1" matches and "serde_json = 1" does not, as "_" joins the word.
  const std::vector<char32_t> before = ut::utf8_chars(line_lower.substr(0, at));
  const std::vector<char32_t> after = ut::utf8_chars(line_lower.substr(at + package_lower.size()));
  if (!before.empty() && joins_word(before, before.size() - 1)) return false;
  if (!after.empty() && joins_word(after, 0)) return false;
  return true;
}

std::unordered_map<std::string, std::string> detect_adopters(std::string_view package,
                                                             const std::unordered_set<std::string>& logins) {
  std::unordered_map<std::string, std::string> adopters;
  if (package.empty()) return adopters;
  std::unordered_set<std::string> candidates;
  for (const std::string& login : logins) candidates.insert(ut::to_lower_full(login));
  const std::string package_lower = ut::to_lower_full(package);
  for (std::string_view file : kManifestFiles) {
    auto found = github_get_json(fmt::format("search/code?q={}+filename:{}&per_page=30", package, file));
    // A failed search loses one manifest kind; the others are still tried.
    if (!found.ok() || !found->is_object()) continue;
    const auto items = found->find("items");
    if (items == found->end() || !items->is_array()) continue;
    for (const json& item : *items) {
      const std::string full_name = item.is_object() ? string_at(item.value("repository", json()), "full_name") : "";
      const std::string path = string_at(item, "path");
      const std::string owner = ut::to_lower_full(std::string_view(full_name).substr(0, full_name.find('/')));
      // Checked before the download, so an owner already found costs no further request. The first
      // manifest that matches supplies the evidence, in the order of kManifestFiles.
      if (owner.empty() || !candidates.count(owner) || adopters.count(owner)) continue;
      // This must outlive the formatting below, since line and trimmed are views into its body.
      RawFileResult file_body = raw_file_get(raw_file_url(full_name, path));
      if (!file_body.body || !is_valid_utf8(*file_body.body)) continue;
      const auto line = declaring_line(*file_body.body, package_lower);
      if (!line) continue;
      const std::string_view trimmed = ut::trim_white(*line, true, true);
      // The limit counts characters, so it is turned into a byte offset first and the cut cannot
      // split a multi-byte character.
      const std::string cut(trimmed.substr(0, ut::utf8_offset(trimmed, kEvidenceChars)));
      adopters.emplace(owner, fmt::format("{}/{}: {}", full_name, path, cut));
    }
  }
  return adopters;
}

}  // namespace tessel::rivet::screen
