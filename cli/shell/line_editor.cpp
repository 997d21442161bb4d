/*
 * Reads one complete input, which may span lines, from a terminal or from a plain stream.
 * LineEditor::read picks the way: key-by-key editing when the descriptor is a terminal that
 * accepts raw mode, else simple line reading. Both add lines to a buffer until the complete_
 * callback accepts it, showing a continuation prompt in between, and return a kind that tells
 * input, end, interrupt and failure apart. History is only browsed here; entries come in through
 * add_history.
 */
#include "cli/shell/line_editor.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/main/output.h"
#include "cli/render/render_result.h"

namespace tessel::cli {
namespace {

constexpr std::string_view kContinuationPrompt = "   ...> ";

// Raw mode for the life of the object; the terminal's settings come back
// however the read ends. Both switches wait for pending output only and keep
// unread input (TCSADRAIN, never TCSAFLUSH): the rest of a paste, typed-ahead
// statements and a Ctrl-D after them stay for the next read.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    // If the settings cannot be read, active_ stays false, the destructor restores nothing and the
    // caller falls back to plain reading.
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    // With ICRNL off, Enter arrives as a carriage return, which read_raw handles along with the
    // line feed.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    // Without ICANON bytes arrive at once instead of by line; without ECHO only refresh draws the
    // text; without ISIG Ctrl-C arrives as byte 3 instead of raising a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // A read blocks until at least one byte is there and has no timeout, so a pause in typing is
    // not taken for the end of input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd, TCSADRAIN, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  // A copy would restore the terminal a second time, possibly while another read is in raw mode.
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // write may take only part of the bytes, so the rest is sent again from where it stopped. An
  // interrupted call is repeated; any other failure drops the remainder without a report.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// One byte, or none at end of input; a failure sets `error`.
std::optional<unsigned char> read_byte(int fd, std::string& error) {
  unsigned char c = 0;
  while (true) {
    // Reads one byte per call so that nothing beyond the current input is taken from the
    // descriptor; what follows stays there for the next read.
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    error = std::strerror(errno);
    return std::nullopt;
  }
}

// Steps back over UTF-8 continuation bytes to a character's first byte, so a cursor behind a
// two-byte letter moves by two. next_char_end is its mirror; together they keep cursor moves and
// deletions on whole characters.
std::size_t prev_char_start(const std::string& s, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t next_char_end(const std::string& s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

std::string common_prefix(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  std::string prefix = words.front();
  // The prefix can only shrink: for "Person" and "Permit" it ends as "Per".
  for (const auto& w : words) {
    std::size_t n = 0;
    while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

}  // namespace

LineEditor::LineEditor(int in_fd, int out_fd, CompleteFn complete, CompletionFn completion)
    : in_fd_(in_fd), out_fd_(out_fd), complete_(std::move(complete)), completion_(std::move(completion)) {}

void LineEditor::add_history(std::string entry) {
  // Only a repeat of the newest entry is skipped; the same text further back is stored again.
  // Beyond the limit the oldest entries go first.
  if (!history_.empty() && history_.back() == entry) return;
  history_.push_back(std::move(entry));
  while (history_.size() > kHistoryLimit) history_.pop_front();
}

EditorRead LineEditor::read(std::string_view prompt) {
  // Prompts are written straight to the descriptor, so buffered output has to go out first or it
  // would appear after them.
  flush_stdout();
  if (::isatty(in_fd_) == 1) {
    // The object lives until read_raw has returned, which puts the terminal back to its former
    // settings before the caller runs the input.
    RawMode raw(in_fd_);
    if (raw.active()) return read_raw(prompt);
  }
  return read_plain(prompt);
}

EditorRead LineEditor::read_plain(std::string_view prompt) {
  std::string buffer;
  std::string_view shown = prompt;
  while (true) {
    write_all(out_fd_, shown);
    std::string line, error;
    // Tells a blank line from the end of input: both leave line empty, but a blank line did
    // deliver its line feed.
    bool got_any = false;
    while (true) {
      auto c = read_byte(in_fd_, error);
      if (!c) break;
      got_any = true;
      if (*c == '\n') break;
      line += static_cast<char>(*c);
    }
    if (!error.empty()) return {EditorRead::Kind::Failed, error};
    // At the end an unfinished buffer is still returned as input, and the caller decides what to
    // do with it. A last line without a line feed sets got_any, is handled as a normal line first,
    // and the end shows up on the next pass.
    if (!got_any) {
      if (buffer.empty()) return {EditorRead::Kind::EndOfInput, {}};
      return {EditorRead::Kind::Input, buffer};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!buffer.empty()) buffer += '\n';
    buffer += line;
    if (complete_(buffer)) return {EditorRead::Kind::Input, buffer};
    shown = kContinuationPrompt;
  }
}

EditorRead LineEditor::read_raw(std::string_view prompt) {
  std::string done_lines;  // earlier lines of a multi-line input
  std::string line;        // the line being edited
  std::size_t cursor = 0;  // byte position in `line`
  std::string_view shown = prompt;
  // A position equal to the history size means the line being typed; smaller values point at
  // entries.
  std::size_t history_pos = history_.size();
  std::string stashed;  // the line being edited while browsing history

  // Redraws the current row: back to column 0, prompt and text, erase whatever an earlier longer
  // text left behind, then move the cursor into place.
  auto refresh = [&] {
    std::string out = "\r";
    out += shown;
    out += line;
    out += "\x1b[K\r";
    // The cursor is a byte position, but the terminal moves by columns, so the text in front of it
    // is measured with char_count.
    const std::size_t column = char_count(shown) + char_count(std::string_view(line).substr(0, cursor));
    // Terminals take a move of 0 as a move of 1, so column 0 sends none.
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    write_all(out_fd_, out);
  };
  auto whole = [&] { return done_lines.empty() ? line : done_lines + "\n" + line; };
  auto set_line = [&](std::string text) {
    // The editor draws a single row, so a multi-line history entry is flattened with spaces before
    // it can be edited.
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    line = std::move(text);
    cursor = line.size();
  };

  refresh();
  std::string error;
  while (true) {
    auto byte = read_byte(in_fd_, error);
    if (!byte) {
      write_all(out_fd_, "\r\n");
      if (!error.empty()) return {EditorRead::Kind::Failed, error};
      // The end of input with text already typed hands that text over; only an untouched prompt
      // reports the end.
      if (done_lines.empty() && line.empty()) return {EditorRead::Kind::EndOfInput, {}};
      return {EditorRead::Kind::Input, whole()};
    }
    const unsigned char c = *byte;
    switch (c) {
      case 3:  // Ctrl-C
        write_all(out_fd_, "^C\r\n");
        return {EditorRead::Kind::Interrupted, {}};
      case 4:  // Ctrl-D
        // Ctrl-D ends the input only when nothing has been typed, earlier lines included;
        // otherwise it deletes the character under the cursor.
        if (done_lines.empty() && line.empty()) {
          write_all(out_fd_, "\r\n");
          return {EditorRead::Kind::EndOfInput, {}};
        }
        if (cursor < line.size()) line.erase(cursor, next_char_end(line, cursor) - cursor);
        break;
      case '\r':
      case '\n': {
        const std::string input = whole();
        write_all(out_fd_, "\r\n");
        if (complete_(input)) return {EditorRead::Kind::Input, input};
        // The input so far becomes the finished part and editing goes on with an empty line.
        // Finished lines can no longer be edited, but whole() puts them in front again at the next
        // Enter.
        done_lines = input;
        line.clear();
        cursor = 0;
        shown = kContinuationPrompt;
        break;
      }
      case 127:
      case 8:  // Backspace
        if (cursor > 0) {
          const std::size_t start = prev_char_start(line, cursor);
          line.erase(start, cursor - start);
          cursor = start;
        }
        break;
      case 1: cursor = 0; break;                              // Ctrl-A
      case 5: cursor = line.size(); break;                    // Ctrl-E
      case 2: cursor = prev_char_start(line, cursor); break;  // Ctrl-B
      case 6: cursor = next_char_end(line, cursor); break;    // Ctrl-F
      case 11: line.erase(cursor); break;                     // Ctrl-K
      case 21:                                                // Ctrl-U
        line.erase(0, cursor);
        cursor = 0;
        break;
      case 12: write_all(out_fd_, "\x1b[H\x1b[2J"); break;  // Ctrl-L
      case '\t': {
        // Completion sees the current line only, and found.start is a byte position in it.
        Completion found = completion_(line, cursor);
        if (found.candidates.empty()) {
          write_all(out_fd_, "\a");
          break;
        }
        const std::string word = line.substr(found.start, cursor - found.start);
        std::string replacement =
            found.candidates.size() == 1 ? found.candidates.front() : common_prefix(found.candidates);
        // Tab first extends the word as far as the candidates agree: "Pe" becomes "Per" for Person
        // and Permit. When nothing can be added and several remain, the next branch lists them. A
        // single candidate already typed in full changes nothing.
        if (replacement.size() > word.size()) {
          line.replace(found.start, cursor - found.start, replacement);
          cursor = found.start + replacement.size();
        } else if (found.candidates.size() > 1) {
          std::string listing = "\r\n";
          for (const auto& candidate : found.candidates) listing += candidate + "  ";
          listing += "\r\n";
          write_all(out_fd_, listing);
        }
        break;
      }
      case 27: {  // escape sequences: arrows, Home, End, Delete
        std::string ignored;
        auto b1 = read_byte(in_fd_, ignored);
        if (!b1) break;
        if (*b1 != '[' && *b1 != 'O') break;
        auto b2 = read_byte(in_fd_, ignored);
        if (!b2) break;
        // Numbered keys send a digit and a closing "~", so a third byte is read: 3 is Delete, 1
        // and 7 are Home, 4 and 8 are End. Other digits have no effect.
        if (*b2 >= '0' && *b2 <= '9') {
          auto b3 = read_byte(in_fd_, ignored);
          if (b3 && *b3 == '~') {
            if (*b2 == '3' && cursor < line.size()) line.erase(cursor, next_char_end(line, cursor) - cursor);
            if (*b2 == '1' || *b2 == '7') cursor = 0;
            if (*b2 == '4' || *b2 == '8') cursor = line.size();
          }
          break;
        }
        switch (*b2) {
          case 'A':  // up
            if (history_pos > 0) {
              // Saves the typed line only when leaving it, so further steps up do not replace it
              // with a history entry; going down past the newest entry brings it back.
              if (history_pos == history_.size()) stashed = line;
              --history_pos;
              set_line(history_[history_pos]);
            }
            break;
          case 'B':  // down
            if (history_pos < history_.size()) {
              ++history_pos;
              set_line(history_pos == history_.size() ? stashed : history_[history_pos]);
            }
            break;
          case 'C': cursor = next_char_end(line, cursor); break;
          case 'D': cursor = prev_char_start(line, cursor); break;
          case 'H': cursor = 0; break;
          case 'F': cursor = line.size(); break;
          default: break;
        }
        break;
      }
      default:
        // Remaining control bytes are ignored. A multi-byte character arrives one byte at a time,
        // and each goes in behind the last, so its order is kept.
        if (c >= 32) {
          line.insert(cursor, 1, static_cast<char>(c));
          ++cursor;
        }
        break;
    }
    // Reached after each key that did not return, so the branches above change only the state and
    // leave the drawing of the line to this call.
    refresh();
  }
}

}  // namespace tessel::cli
