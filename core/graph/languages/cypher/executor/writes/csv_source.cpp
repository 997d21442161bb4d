/*
 * Turns the source text of a LOAD CSV into a canonical local path, or into an error that says why
 * it is refused. open_load_csv_source judges the form of the source first, then the connection's
 * grant, and only then resolves the path on the file system. Under an import directory both the
 * directory and the file are canonicalised before they are compared. Despite its name it returns a
 * path, not an open file, and no state is kept between calls.
 */
#include "graph/languages/cypher/executor/writes/csv_source.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/file_system.h"

namespace tessel::cypher::exec {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of a source that carries one ("s3" of "s3://..."); a ":" at
// position 1 is a drive letter, not a scheme.
std::optional<std::string_view> url_scheme(std::string_view source) {
  std::size_t colon = source.find(':');
  if (colon == std::string_view::npos || colon < 2 || !is_ascii_alpha(source[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = source[i];
    if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return source.substr(0, colon);
}

// True when `path` is `dir` or lies below it, compared component by component.
bool inside_directory(std::string_view path, std::string_view dir) {
  // The root already ends in a slash, so the boundary test below would look one byte too far: in
  // "/a" the byte at 1 is 'a'.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, dir.size()) != dir) return false;
  // The byte after the prefix must be a slash: "/srv/import2" starts with "/srv/import" but has
  // '2' at position 11. Testing for equal sizes first keeps the index in range.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

// The result is a view into `text` and must not outlive it. An empty view means the text was
// exactly the prefix, which differs from none.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  return text.substr(prefix.size());
}

Result<std::string> resolve_csv_path(const std::string& path) {
  Result<std::string> canonical = platform::file_system().canonical_path(path);
  if (!canonical.ok())
    return GraphError::execution(fmt::format("LOAD CSV cannot open {}: {}", path, canonical.error().to_string()));
  return std::move(*canonical);
}

Result<std::string> open_load_csv_source(std::string_view source, const CsvImportAccess& access) {
  // Tested ahead of url_scheme, which would also match these and give its more general message.
  if (strip_prefix_ignore_case(source, "http://") || strip_prefix_ignore_case(source, "https://"))
    return GraphError::execution(fmt::format(
        "LOAD CSV cannot read over HTTP(S): {}. The tessel engine is deliberately network-free — it carries no "
        "HTTP client, so there is nothing to fetch with. Download the file first and load it with `LOAD CSV FROM "
        "'file:///path/to/file.csv'`, or fetch and parse it in your own code (for example pandas `read_csv(url)`) "
        "and pass the rows in as a parameter.",
        source));
  std::string path;
  if (auto rest = strip_prefix_ignore_case(source, "file://")) {
    if (rest->empty() || rest->front() != '/')
      return GraphError::execution(
          fmt::format("LOAD CSV does not support host-qualified file URLs: {}. Use a local path — "
                      "`file:///absolute/path.csv` (three slashes) or a plain relative path.",
                      source));
    path = std::string(*rest);
  } else {
    if (auto scheme = url_scheme(source))
      return GraphError::execution(
          fmt::format("LOAD CSV does not support the `{}:` URL scheme: {}. Supported sources are "
                      "`file://` URLs and plain local filesystem paths.",
                      *scheme, source));
    path = std::string(source);
  }
  if (path.empty()) return GraphError::execution("LOAD CSV FROM was given an empty path");

  // A source of an unsupported form has already been refused with its own message, even when the
  // grant is Disabled.
  if (std::holds_alternative<CsvImportAccess::Disabled>(access.grant))
    return GraphError::execution(std::string(kLoadCsvDisabled));
  const auto* restricted = std::get_if<CsvImportAccess::ImportDirectory>(&access.grant);
  if (restricted == nullptr) return resolve_csv_path(path);

  // If the configured directory is itself reached through a link, its plain spelling would not
  // prefix the resolved file paths, so its canonical form is used.
  Result<std::string> dir = platform::file_system().canonical_path(restricted->directory);
  if (!dir.ok())
    return GraphError::execution(fmt::format("the configured LOAD CSV import directory {} is not readable: {}",
                                             restricted->directory, dir.error().to_string()));
  // A relative path starts from the import directory, not the working directory. The root is
  // joined without a second slash.
  std::string candidate = path.front() == '/' ? path : (*dir == "/" ? "/" + path : *dir + "/" + path);
  std::string resolved = TESSEL_TRY(resolve_csv_path(candidate));
  // This must follow resolution: "../x.csv" and links pointing elsewhere still look inside before
  // it. The resolved path is also what is returned, so the caller gets the one that was compared.
  if (!inside_directory(resolved, *dir))
    return GraphError::execution(fmt::format(
        "LOAD CSV is restricted to {} on this server, and {} resolves outside it. Move the file into the import "
        "directory.",
        *dir, resolved));
  return resolved;
}

}  // namespace tessel::cypher::exec
