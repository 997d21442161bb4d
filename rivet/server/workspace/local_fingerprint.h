// The fingerprint of a local source tree: a SipHash-1-3 over the path,
// modification second and size of every regular file that a walk honouring
// git's ignore files reaches (hidden entries skipped, links not followed).
// Reads metadata only, never file contents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::rivet {

// "local-" and 16 lower-case hexadecimal digits.
std::string local_fingerprint(const std::filesystem::path& root);

// Whether a git ignore pattern (already stripped of "!", anchoring and the
// trailing "/") matches a slash-separated path: "*" and "?" stay within one
// component, "**" crosses them, "[...]" is a class, "\" escapes.
bool ignore_glob_match(std::string_view pattern, std::string_view path);

// The regular files the walk reaches, relative to the root, in walk order.
std::vector<std::filesystem::path> walk_unignored_files(const std::filesystem::path& root);

}  // namespace tessel::rivet
