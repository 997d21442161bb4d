// Naming a number that JSON reading cannot hold exactly.
//
// Once a request is parsed into a JSON tree, an integer beyond the signed
// 64-bit range or a number beyond the finite double range has lost its text.
// This scanner walks the raw text once, keeping the current path, and reports
// the first such number at or below a watched path prefix, so the refusal can
// name it ("$.n", "$[2].x"). It validates the text as it goes; malformed text,
// trailing garbage and nesting deeper than 127 levels give nothing (the caller
// then uses its general refusal). A key repeated in one object replaces the
// earlier member, as JSON reading does, so numbers under the earlier one are
// forgotten.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/typed_json.h"

namespace tessel {

struct LossyNumberFound {
  // "$" and the path below the watched prefix; of the prefix only the indexes
  // that matched a "[]" segment are written.
  std::string path;
  TypedJsonErrorKind kind = TypedJsonErrorKind::IntegerOutOfRange;
};

// `prefix`: object keys, or "[]" for any array index at that depth.
std::optional<LossyNumberFound> find_lossy_json_number(std::string_view text, std::span<const std::string> prefix);

}  // namespace tessel
