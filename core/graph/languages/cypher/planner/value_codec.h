// Value codecs: a property written and read in a display form while the graph
// stores another form (an id stored as the integer 42 that users know as
// "Q42"). Preparation decodes query literals from display to stored form; the
// result side encodes the values of flagged columns back to display form.
// Decoding and encoding never fail: a codec that does not apply leaves the
// value as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::cypher {

// A compiled regular expression (PCRE2), shared by every copy of the codec.
class CodecRegex {
 public:
  // Compiles `pattern`; an invalid pattern is an argument error carrying the
  // engine's message.
  static Result<CodecRegex> compile(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }

  // When the whole of `text` is a match, the template expanded with that
  // match's groups; otherwise nothing. Template: $n, ${n}, $name, ${name}
  // insert a group (nothing when it took no part or does not exist), $$
  // inserts one dollar sign, and a dollar sign not followed by a name stays.
  std::optional<std::string> apply(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

enum class CodecStoredType : std::uint8_t { Int, Float, Str };

struct PrefixCodec {
  std::string prefix;
  CodecStoredType stored_type = CodecStoredType::Str;
};

// A bijective map between display texts and stored values. Build it with
// MapCodec::make so both directions agree.
struct MapCodec {
  absl::flat_hash_map<std::string, Value> forward;  // display text -> stored value
  // Stored value -> display text, keyed by the stored value's identity key
  // (value_identity_key); values without such a key cannot be encoded.
  absl::flat_hash_map<std::string, std::string> reverse;

  // Fails (argument error) when two display texts map to equal stored values.
  static Result<MapCodec> make(const std::vector<std::pair<std::string, Value>>& entries);
};

struct RegexCodec {
  CodecRegex match;
  std::string decode;  // replacement template, display -> stored
  struct Encode {
    CodecRegex match;
    std::string replace;
  };
  std::optional<Encode> encode;  // stored -> display; without it nothing is encoded
};

struct ValueCodec {
  std::string property;
  std::variant<PrefixCodec, MapCodec, RegexCodec> kind;
};

// The stored value for a display value, or nothing when the codec does not apply.
std::optional<Value> codec_decode(const ValueCodec& codec, const Value& value);

// The display text (a string value) for a stored value, or nothing.
std::optional<Value> codec_encode(const ValueCodec& codec, const Value& value);

// `regex` applied to the whole of `text`, expanding `replacement`.
std::optional<std::string> regex_codec_apply(const CodecRegex& regex, std::string_view text,
                                             std::string_view replacement);

// A decimal float: optional sign, digits with an optional fraction (at least
// one digit in all), an optional exponent; or inf, infinity, nan in any case.
// Out-of-range magnitudes become infinity or zero.
std::optional<double> parse_float64(std::string_view s);

// A byte key identifying a scalar value under value equality (variant and
// payload; -0.0 and 0.0 share a key, as do all NaNs), or nothing for values
// that are not scalars (lists, maps, nodes, relationships, paths, points).
std::optional<std::string> value_identity_key(const Value& value);

// Codecs of one call looked up by property name; a later codec for the same
// property replaces an earlier one.
using CodecMap = absl::flat_hash_map<std::string, const ValueCodec*>;
CodecMap build_codec_map(const std::vector<ValueCodec>& codecs);

}  // namespace tessel::cypher
