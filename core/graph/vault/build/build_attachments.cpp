// The attachments phase: every reference of a note to a file that is not a
// note resolves beside the note, from the vault root or by file name alone,
// and becomes an "Image" or "Attachment" node with a HAS_IMAGE or
// HAS_ATTACHMENT edge; a reference no single file answers still gets its
// edge, to a provisional node, and one warning.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <map>

#include "datatypes/date.h"
#include "graph/vault/build/vault_phases.h"
#include "graph/vault/notes/text_scan.h"

namespace tessel::vault {
namespace {

// One file found in the vault, shared by all references to it. The file pointer refers into the
// caller's vector, and the views to string literals. Texts are gathered for images only.
struct ResolvedAttachment {
  const VaultFile* file = nullptr;
  std::string_view media_type;
  std::string_view label;
  std::vector<std::string> texts;
};

struct UnresolvedAttachment {
  std::string_view label;
  bool ambiguous = false;
};

// What makes two references of one note the same: the same target with another alt text or section
// still gets its own edge.
struct SeenReference {
  std::string target;
  std::optional<std::string> section, alt;
  friend bool operator==(const SeenReference&, const SeenReference&) = default;
};

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The lower-cased extension's media type; no or an empty extension is
// "application/octet-stream".
std::string_view media_type_of(std::string_view path) {
  // Looks for the dot in the file name only, so a dotted folder such as "v1.2/readme" gives no
  // extension. For "a.tar.gz" the last part, "gz", decides.
  const std::string name = file_name_of(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "application/octet-stream";
  // The lowered text is local, but the returned view points into the static table or at a literal
  // and stays valid.
  const std::string ext = ascii_lowered(std::string_view(name).substr(dot + 1));
  return media_type_for_extension(ext);
}

// Only these four types become images; others such as image/svg+xml or image/bmp are labelled as
// attachments.
std::string_view label_of(std::string_view media_type) {
  return media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/gif" ||
                 media_type == "image/webp"
             ? "Image"
             : "Attachment";
}

// Adds an edge row unless this note already has the same one. The seen list must be fresh for each
// note, while the groups run across all notes.
void add_attachment_edge(PendingEdges& groups, std::vector<SeenReference>& seen, const VaultNote& note,
                         const std::string& target_id, std::string_view target_label, const AttachmentRef& ref) {
  SeenReference triple{target_id, ref.section, ref.alt};
  if (std::find(seen.begin(), seen.end(), triple) != seen.end()) return;
  seen.push_back(std::move(triple));
  const std::string type = target_label == "Image" ? "HAS_IMAGE" : "HAS_ATTACHMENT";
  auto& rows = groups[{type, note.label, std::string(target_label)}];
  // Numbers the note's edges from 0 within its group, by counting the rows it already has there.
  // Images and attachments are in different groups, so a note with two images and one file gets 0
  // and 1, and 0.
  std::int64_t ordinal = 0;
  for (const PendingEdgeRow& row : rows)
    if (row.source_id == note.id) ++ordinal;
  std::vector<std::pair<std::string, Value>> props = {{"ordinal", Value(ordinal)}};
  if (ref.alt) props.emplace_back("alt", Value(*ref.alt));
  if (ref.section) props.emplace_back("section", Value(*ref.section));
  rows.push_back({note.id, target_id, std::move(props)});
}

Value mtime_value(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return Value::null();
  std::int64_t days = *seconds / kSecondsPerDay;
  std::int64_t rest = *seconds % kSecondsPerDay;
  // Division rounds toward zero, so times before the epoch are moved to the day before: -1 gives
  // day 0 and rest -1, which becomes day -1 and the last second of that day.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::optional<Date> day = date_from_days(days);
  // A day outside the date range gives null rather than a failure.
  if (!day) return Value::null();
  return Value(Timestamp{*day, static_cast<std::uint32_t>(rest), 0});
}

}  // namespace

// Expects a lower-case extension without its dot, as the match is exact.
std::string_view media_type_for_extension(std::string_view ext) {
  // The array size must grow with the table: too many rows do not compile, and too few leave empty
  // pairs that would match an empty extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kTable = {{
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"csv", "text/csv"},
      {"doc", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"heic", "image/heic"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"markdown", "text/markdown"},
      {"md", "text/markdown"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"tsv", "text/tab-separated-values"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"xls", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "application/xml"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"zip", "application/zip"},
  }};
  for (const auto& [key, type] : kTable)
    if (key == ext) return type;
  return "application/octet-stream";
}

Expected<PendingEdges, std::string> build_attachments(DirGraph& g, const std::vector<VaultNote>& notes,
                                                      const std::vector<VaultFile>& files, bool collect_attachments,
                                                      VaultReport& report) {
  PendingEdges edges;
  if (!collect_attachments) return edges;
  // Both indexes hold pointers into the files vector, which must stay unchanged during the build.
  absl::flat_hash_map<std::string, const VaultFile*> by_path;
  absl::flat_hash_map<std::string, std::vector<const VaultFile*>> by_name;
  for (const VaultFile& f : files) {
    by_path.emplace(f.rel_path, &f);
    by_name[file_name_of(f.rel_path)].push_back(&f);
  }
  // Ordered maps, so nodes and warnings come out in path order whatever the order of the notes.
  // The keys of the first two never overlap: a path that names a file resolves from the root at
  // the latest.
  std::map<std::string, ResolvedAttachment> resolved;
  std::map<std::string, UnresolvedAttachment> unresolved;
  std::map<std::string, std::string> warnings;
  for (const VaultNote& note : notes) {
    std::vector<SeenReference> seen;
    const std::size_t slash = note.path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : note.path.substr(0, slash);
    for (const AttachmentRef& ref : note.attachment_refs) {
      const bool rooted = ref.path.starts_with('/');
      // Drops all leading slashes; a path made only of slashes leaves an empty rest.
      const std::string_view rest = std::string_view(ref.path).substr(
          ref.path.find_first_not_of('/') == std::string::npos ? ref.path.size() : ref.path.find_first_not_of('/'));
      const VaultFile* target = nullptr;
      // Beside the note comes first: in folder "trip", "a.png" tries "trip/a.png" before "a.png".
      // A leading slash skips this step.
      if (!rooted && !folder.empty()) {
        std::vector<std::string_view> parts = path_components(folder);
        for (std::string_view p : path_components(rest)) parts.push_back(p);
        if (auto it = by_path.find(normalise_vault_path(parts)); it != by_path.end()) target = it->second;
      }
      // Needed even when the target is already found by folder only in the other case: for an
      // unresolved reference it is the node id, the warning key and the edge's target.
      const std::string from_root = normalise_vault_path(path_components(rest));
      if (target == nullptr)
        if (auto it = by_path.find(from_root); it != by_path.end()) target = it->second;
      bool ambiguous = false;
      const std::vector<const VaultFile*>* named = nullptr;
      if (target == nullptr) {
        // The last try ignores the reference's folders, so "x/a.png" can find "y/a.png". One match
        // is taken; several make the reference ambiguous, and the list is kept for the warning.
        if (auto it = by_name.find(file_name_of(from_root)); it != by_name.end()) {
          named = &it->second;
          if (named->size() == 1)
            target = named->front();
          else
            ambiguous = true;
        }
      }
      if (target != nullptr) {
        const std::string_view media = media_type_of(target->rel_path);
        auto [entry, fresh] = resolved.try_emplace(target->rel_path);
        // Filled on the first reference only, so texts gathered from earlier notes are kept.
        if (fresh) entry->second = ResolvedAttachment{target, media, label_of(media), {}};
        if (entry->second.label == "Image") {
          // An image's text collects the alt texts and the titles of the notes that show it,
          // skipping empty ones and repeats.
          for (const std::optional<std::string>& text : {ref.alt, std::optional<std::string>(note.title)}) {
            if (!text || text->empty()) continue;
            auto& texts = entry->second.texts;
            if (std::find(texts.begin(), texts.end(), *text) == texts.end()) texts.push_back(*text);
          }
        }
        // Uses the file's own path, so two spellings of one file in a note give one edge if alt
        // and section agree.
        add_attachment_edge(edges, seen, note, target->rel_path, entry->second.label, ref);
        continue;
      }
      // With no file to look at, the extension in the reference decides: a lost "x.png" still
      // becomes an image.
      const std::string_view label = label_of(media_type_of(from_root));
      // Label and ambiguity depend only on this path, so the first entry holds for later
      // references too.
      unresolved.try_emplace(from_root, UnresolvedAttachment{label, ambiguous});
      if (!warnings.contains(from_root)) {
        if (!ambiguous) {
          warnings[from_root] = "missing attachment: `" + from_root + "`";
        } else {
          std::string list;
          // The list is set whenever the reference is ambiguous, so the pointer is not null here.
          for (const VaultFile* f : *named) list += (list.empty() ? "`" : ", `") + f->rel_path + "`";
          warnings[from_root] =
              "missing attachment `" + from_root + "`: the filename matches " + list + " — qualify it";
        }
      }
      add_attachment_edge(edges, seen, note, from_root, label, ref);
    }
  }
  // One write per label, because image rows have a further column.
  for (const std::string_view label : {std::string_view("Attachment"), std::string_view("Image")}) {
    std::vector<std::vector<Value>> rows;
    for (const auto& [path, entry] : resolved) {
      if (entry.label != label) continue;
      // The values must follow the order of the column names below, with the image text last.
      std::vector<Value> row = {Value(path), Value(file_name_of(path)), Value(std::string(entry.media_type)),
                                Value(static_cast<std::int64_t>(entry.file->size)), mtime_value(entry.file->modified)};
      if (label == "Image") {
        std::string text;
        for (const std::string& t : entry.texts) text += (text.empty() ? "" : "\n") + t;
        row.push_back(Value(std::move(text)));
      }
      rows.push_back(std::move(row));
    }
    if (rows.empty()) continue;
    add_label_count(report, std::string(label), rows.size());
    std::vector<std::string> columns = {"path", "title", "mime", "size_bytes", "mtime"};
    if (label == "Image") columns.push_back("text");
    if (auto failure = write_node_rows(g, columns, std::move(rows), std::string(label), "path", "title", "update"))
      return unexpected(std::move(*failure));
  }
  // Counts distinct paths, not references: three links to one lost file count once. Ambiguous
  // paths are part of this number and are also counted on their own.
  report.missing_attachments = unresolved.size();
  report.ambiguous_attachments = static_cast<std::uint64_t>(
      std::count_if(unresolved.begin(), unresolved.end(), [](const auto& e) { return e.second.ambiguous; }));
  // Creates the nodes that the unresolved edges point to, under the same paths. They add to the
  // label counts like real files, and their rows carry two true flags instead of file data.
  for (const std::string_view label : {std::string_view("Attachment"), std::string_view("Image")}) {
    std::vector<std::vector<Value>> rows;
    for (const auto& [path, entry] : unresolved)
      if (entry.label == label) rows.push_back({Value(path), Value(file_name_of(path)), Value(true), Value(true)});
    if (rows.empty()) continue;
    add_label_count(report, std::string(label), rows.size());
    if (auto failure = write_node_rows(g, {"path", "title", "_provisional", "missing"}, std::move(rows),
                                       std::string(label), "path", "title", "preserve"))
      return unexpected(std::move(*failure));
  }
  for (auto& [path, message] : warnings) report.warnings.push_back(std::move(message));
  return edges;
}

}  // namespace tessel::vault
