/*
 * Turns node type names and connection stems into relative CSV paths. plan_export_paths gathers
 * the entries of nodes/, of each parent's directory and of connections/, and has name_directory
 * name one directory at a time, so names need to differ only among siblings. Entries are sorted
 * first, which makes the result independent of input order. A name that is_safe_file_name accepts
 * and that has no rival is kept; the others then take numbered fallbacks.
 */
#include "graph/io/export/paths.h"

#include <algorithm>
#include <array>

namespace tessel::exports {

namespace {

struct Entry {
  bool directory = false;
  std::string name;
  // Directories sort before files, then names by bytes; this order decides which entry gets which
  // fallback number.
  friend auto operator<=>(const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.name <=> b.name;
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string natural_name(const Entry& e) { return e.directory ? e.name : e.name + ".csv"; }

bool is_reserved_device(std::string_view name) {
  // Windows reserves a device name whatever extension follows, so only the part before the first
  // dot counts: con.txt.csv gives con.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = ascii_lower(stem);
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto r : kPlain)
    if (stem == r) return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

// Names each entry of one directory; none when the fallback names run out.
std::optional<std::map<Entry, std::string>> name_directory(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end());
  std::map<std::string, std::size_t> counts;
  // Counted before anything is named, so both sides of a collision see it: Person and person each
  // find 2 under person.csv.
  for (const Entry& e : entries) counts[ascii_lower(natural_name(e))] += 1;
  std::set<std::string> taken;
  std::map<Entry, std::string> given;
  std::vector<const Entry*> left;
  for (const Entry& e : entries) {
    const std::string natural = natural_name(e);
    std::string lower = ascii_lower(natural);
    if (is_safe_file_name(natural) && counts[lower] == 1) {
      taken.insert(std::move(lower));
      given[e] = natural;
    } else {
      left.push_back(&e);
    }
  }
  // Fallbacks wait until all kept names are in taken, so a type really called export_0 keeps its
  // name.
  for (const Entry* e : left) {
    bool named = false;
    // With k names taken, the k + 1 numbers from 0 to k cannot all be in use.
    const std::size_t limit = taken.size();
    for (std::size_t n = 0; n <= limit; ++n) {
      std::string candidate = "export_" + std::to_string(n) + (e->directory ? "" : ".csv");
      std::string lower = ascii_lower(candidate);
      if (taken.contains(lower)) continue;
      taken.insert(std::move(lower));
      given[*e] = std::move(candidate);
      named = true;
      break;
    }
    if (!named) return std::nullopt;
  }
  return given;
}

constexpr const char* kNoName = "Could not allocate a unique export filename";

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // Bytes outside ASCII fail here, so a name with an accented letter gets a fallback.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return !is_reserved_device(name);
}

MessageOr<ExportPathPlan> plan_export_paths(const std::vector<std::string>& node_types,
                                            const std::vector<std::string>& stems, const ParentTypes& parents) {
  std::vector<std::string> all = node_types;
  std::sort(all.begin(), all.end());
  // Only parents of exported types get a directory, and such a parent need not be an exported type
  // itself.
  std::set<std::string> parent_set;
  for (const auto& t : all)
    if (auto p = parents.find(t); p != parents.end()) parent_set.insert(p->second);

  ExportPathPlan plan;
  std::vector<Entry> top;
  for (const auto& p : parent_set) top.push_back(Entry{true, p});
  for (const auto& t : all)
    if (!parents.contains(t)) top.push_back(Entry{false, t});
  // Directories and parentless types share nodes/, so one call names both. A parent x.csv and a
  // type x would both want x.csv and get export_0 and export_0.csv.
  auto top_names = name_directory(top);
  if (!top_names) return fail_text(kNoName);
  std::map<std::string, std::string> parent_dirs;
  for (const auto& [e, name] : *top_names) {
    if (e.directory) {
      parent_dirs[e.name] = "nodes/" + name;
      plan.directories.insert("nodes/" + name);
    } else {
      plan.node_paths[e.name] = "nodes/" + name;
    }
  }
  // Fallback numbers restart at 0 in each parent's directory.
  for (const auto& p : parent_set) {
    std::vector<Entry> children;
    for (const auto& t : all)
      if (auto it = parents.find(t); it != parents.end() && it->second == p) children.push_back(Entry{false, t});
    auto names = name_directory(children);
    if (!names) return fail_text(kNoName);
    for (const auto& [e, name] : *names) plan.node_paths[e.name] = parent_dirs[p] + "/" + name;
  }
  std::vector<Entry> files;
  for (const auto& s : stems) files.push_back(Entry{false, s});
  auto names = name_directory(files);
  if (!names) return fail_text(kNoName);
  for (const auto& [e, name] : *names) plan.connection_paths[e.name] = "connections/" + name;
  return plan;
}

}  // namespace tessel::exports
