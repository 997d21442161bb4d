// LOAD CSV sources: which sources a connection may read and how a path is
// confined to an import directory. Local files only: HTTP(S), host-qualified
// file URLs and other URL schemes are refused. Paths are compared in their
// canonical form, so dot-dot segments and symbolic links cannot leave an
// import directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "datatypes/message_or.h"

namespace tessel::cypher::exec {

// A connection's LOAD CSV grant.
struct CsvImportAccess {
  struct Disabled {};
  struct Unrestricted {};
  struct ImportDirectory {
    std::string directory;
  };
  std::variant<Disabled, Unrestricted, ImportDirectory> grant = Unrestricted{};
};

// The rest of `text` after `prefix` (ASCII case-insensitive), or none.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);

// The canonical absolute form of a path, or "LOAD CSV cannot open {path}: {error}".
MessageOr<std::string> resolve_csv_path(const std::string& path);

// The canonical path a source names under the grant, or the refusal.
MessageOr<std::string> open_load_csv_source(std::string_view source, const CsvImportAccess& access);

}  // namespace tessel::cypher::exec
