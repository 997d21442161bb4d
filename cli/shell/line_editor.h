// A small line editor for the interactive shell: a prompt, multi-line input
// held until a completeness rule accepts it, an in-memory history of at most
// 100 entries, Tab completion through a callback, and distinct results for
// an interrupt (Ctrl-C), end of input (Ctrl-D on an empty input) and a read
// failure. When the terminal cannot be put into raw mode it prints the
// prompt and reads plain lines under the same rule.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "cli/shell/input_helper.h"

namespace tessel::cli {

struct EditorRead {
  enum class Kind : std::uint8_t { Input, Interrupted, EndOfInput, Failed };
  Kind kind = Kind::Input;
  std::string text;  // the input, or the failure's message
};

class LineEditor {
 public:
  static constexpr std::size_t kHistoryLimit = 100;

  using CompleteFn = std::function<bool(std::string_view buffer)>;
  using CompletionFn = std::function<Completion(std::string_view line, std::size_t cursor)>;

  LineEditor(int in_fd, int out_fd, CompleteFn complete, CompletionFn completion);

  EditorRead read(std::string_view prompt);
  void add_history(std::string entry);
  const std::deque<std::string>& history() const { return history_; }

 private:
  EditorRead read_raw(std::string_view prompt);
  EditorRead read_plain(std::string_view prompt);

  int in_fd_;
  int out_fd_;
  CompleteFn complete_;
  CompletionFn completion_;
  std::deque<std::string> history_;
};

}  // namespace tessel::cli
