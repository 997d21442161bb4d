// The answers of column store reads: a value borrowed from a Mixed column
// (valid while the store is held and unchanged), an owned value, or absent;
// and the text forms of the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/value.h"

namespace tessel::storage {

struct StoreValue {
  enum class Kind : std::uint8_t { Absent, Borrowed, Owned };
  Kind kind = Kind::Absent;
  const Value* borrowed = nullptr;
  Value owned;

  static StoreValue absent() { return {}; }
  static StoreValue borrow(const Value& v) { return {Kind::Borrowed, &v, {}}; }
  static StoreValue own(Value v) { return {Kind::Owned, nullptr, std::move(v)}; }

  bool present() const { return kind != Kind::Absent; }
  // The value, or nullptr when absent.
  const Value* get() const { return kind == Kind::Borrowed ? borrowed : kind == Kind::Owned ? &owned : nullptr; }
};

struct StoreText {
  enum class Kind : std::uint8_t { Absent, Borrowed, Owned, NotString };
  Kind kind = Kind::Absent;
  std::string_view borrowed;
  std::string owned;

  static StoreText absent() { return {}; }
  static StoreText not_string() { return {Kind::NotString, {}, {}}; }
  static StoreText borrow(std::string_view t) { return {Kind::Borrowed, t, {}}; }
  static StoreText own(std::string t) { return {Kind::Owned, {}, std::move(t)}; }

  bool is_text() const { return kind == Kind::Borrowed || kind == Kind::Owned; }
  std::string_view text() const { return kind == Kind::Borrowed ? borrowed : std::string_view(owned); }
};

enum class TextMatch : std::uint8_t { Match, NoMatch, Absent };

}  // namespace tessel::storage
