/*
 * Reads JSON-RPC messages, one per line, from one descriptor and writes lines to another.
 * receive() takes a line from read_line(), which searches the buffer and calls fill() for more
 * bytes. The line is decoded strictly first; if that fails, a call to a tool listed in paths_ gets
 * a second try with out-of-range numbers zeroed. Refusals are sent from inside receive(), which
 * then goes on to the next line. head_ marks the start of the current line, scanned_ the end of
 * the part already searched. Sending and closing share write_mu_; reading takes no lock and so
 * needs a single reader.
 */
#include "rivet/server/line_transport.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "rivet/common/text.h"

namespace tessel::rivet {

namespace {

// One path segment of the scan: an object key, or a list element.
struct Segment {
  bool element = false;
  std::string key;
};

// A scanner over one JSON value that blanks out-of-range numbers under a
// prefix. Works in place on `text`.
class NumberScanner {
 public:
  // Keeps references to both arguments, so they must outlive the scanner.
  NumberScanner(std::string& text, const std::vector<std::string>& prefix) : s_(text), prefix_(prefix) {}

  // Anything but whitespace after the value makes the scan fail, and the text may have been edited
  // by then.
  bool scan_document() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return pos_ == s_.size();
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // Compares only the first prefix_.size() segments, so whatever is nested deeper matches too, and
  // an empty prefix matches every number. With the prefix a, [] the number in {"a":[1e999]}
  // matches; the one in {"a":1e999} does not, because its path is one segment short.
  bool under_prefix() const {
    if (path_.size() < prefix_.size()) return false;
    for (std::size_t i = 0; i < prefix_.size(); ++i) {
      if (prefix_[i] == "[]") {
        if (!path_[i].element) return false;
      } else if (path_[i].element || path_[i].key != prefix_[i]) {
        return false;
      }
    }
    return true;
  }

  // A string; its unescaped text goes to `out` when given.
  bool string(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) out->push_back(e);
          break;
        case 'b':
          if (out) out->push_back('\b');
          break;
        case 'f':
          if (out) out->push_back('\f');
          break;
        case 'n':
          if (out) out->push_back('\n');
          break;
        case 'r':
          if (out) out->push_back('\r');
          break;
        case 't':
          if (out) out->push_back('\t');
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
              cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              cp |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          // Keys are compared with the prefix; a \u escape in a key is kept
          // as its code unit in UTF-8 (surrogates are rare in tool keys).
          if (out) {
            // One to three bytes by size: U+00E9 is at least 0x80 and below 0x800, giving C3 A9.
            if (cp < 0x80) {
              out->push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
              out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
              out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
              out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool number() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    // Numbers outside the prefix are checked for syntax but left as they are.
    if (under_prefix()) {
      const std::string digits = s_.substr(start, pos_ - start);
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(digits.c_str(), &end);
      // 1e999 overflows to infinity and is replaced; 1e-999 underflows to a finite value and
      // stays.
      if (end != digits.c_str() + digits.size() || !std::isfinite(v)) {
        // Overwriting with 0 and spaces keeps the length, so pos_ stays right: 1e999 becomes 0 and
        // four spaces. A minus sign is overwritten as well.
        s_[start] = '0';
        for (std::size_t k = start + 1; k < pos_; ++k) s_[k] = ' ';
      }
    }
    return true;
  }

  bool value(int depth) {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // depth counts the containers already open, so 127 levels pass and the 128th fails, the same
      // bound as in decode_message. It also limits the recursion.
      if (depth + 1 > kMaxFrameDepth) return false;
      ++pos_;
      skip_ws();
      const char close = c == '{' ? '}' : ']';
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return true;
      }
      for (;;) {
        Segment seg;
        if (c == '{') {
          if (!string(&seg.key)) return false;
          skip_ws();
          if (pos_ >= s_.size() || s_[pos_] != ':') return false;
          ++pos_;
          skip_ws();
        } else {
          seg.element = true;
        }
        // The segment is on path_ only while its value is scanned. It is popped before the result
        // is tested, so path_ matches the open containers again.
        path_.push_back(std::move(seg));
        const bool ok = value(depth + 1);
        path_.pop_back();
        if (!ok) return false;
        skip_ws();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          skip_ws();
          continue;
        }
        if (s_[pos_] == close) {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  std::string& s_;
  const std::vector<std::string>& prefix_;
  std::vector<Segment> path_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> decode_raw_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  // A leading byte order mark is dropped, since the number scan would fail at its first byte.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> neutralize_numbers(std::string_view text, const std::vector<std::string>& prefix) {
  std::string copy(text);
  NumberScanner scanner(copy, prefix);
  if (!scanner.scan_document()) return std::nullopt;
  return copy;
}

std::optional<Message> decode_tool_call_leniently(std::string_view text, const QueryNumberPaths& paths) {
  // The tool's name decides which numbers may be zeroed, but the text does not parse while any
  // number is out of range. So the first pass zeroes them all, in a copy used just to read the
  // name.
  const auto all = neutralize_numbers(text, {});
  if (!all) return std::nullopt;
  Json probe = Json::parse(*all, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return std::nullopt;
  auto method = probe.find("method");
  if (method == probe.end() || *method != "tools/call") return std::nullopt;
  const Json::json_pointer name_ptr("/params/name");
  if (!probe.contains(name_ptr) || !probe.at(name_ptr).is_string()) return std::nullopt;
  auto entry = paths.find(probe.at(name_ptr).get<std::string>());
  if (entry == paths.end()) return std::nullopt;
  // The second pass starts again from the original text and touches only this tool's own paths. An
  // out-of-range number elsewhere remains and makes decode_message fail.
  const auto scoped = neutralize_numbers(text, entry->second);
  if (!scoped) return std::nullopt;
  DecodeOutcome decoded = decode_message(*scoped);
  if (!decoded.message || decoded.message->kind != MessageKind::Request) return std::nullopt;
  return std::move(decoded.message);
}

LineTransport::LineTransport(int in_fd, int out_fd, QueryNumberPaths paths, std::size_t max_frame_bytes)
    : in_fd_(in_fd), out_fd_(out_fd), paths_(std::move(paths)), max_frame_bytes_(max_frame_bytes) {}

bool LineTransport::fill() {
  if (head_ > 0) {
    // Only the unfinished line moves, once per line.
    buffer_.erase(0, head_);
    scanned_ -= head_;
    head_ = 0;
  }
  constexpr std::size_t kReadChunk = 65536;
  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + kReadChunk);  // read straight into the buffer, no copy on the stack
  for (;;) {
    const ssize_t n = ::read(in_fd_, buffer_.data() + kept, kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("Error reading from stream: {}", std::strerror(errno));
      // A read error drops the unfinished line, whereas a plain end of input keeps it for
      // read_line() to deliver.
      buffer_.clear();
      scanned_ = 0;
      input_ended_ = true;
      return false;
    }
    buffer_.resize(kept + static_cast<std::size_t>(n));
    if (n == 0) {
      input_ended_ = true;
      return false;
    }
    return true;
  }
}

// Steps over a line by moving head_ rather than erasing, so many short lines from one read do not
// shift the buffer each time. With two lines of two characters, the line feeds at 2 and 5 set
// head_ to 3 and then 6, which is the size, so the buffer is emptied.
void LineTransport::consume_through(std::size_t nl) {
  head_ = scanned_ = nl + 1;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = scanned_ = 0;
  }
}

// Oversized comes once per long line. If its line feed is already buffered, nothing more follows;
// if not, discarding_ is set and OversizedEnd follows when the line feed or the end of input
// arrives.
LineTransport::Line LineTransport::read_line() {
  for (;;) {
    // Bytes before `scanned_` hold no line feed: each byte is looked at once.
    const std::size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (discarding_) {
        discarding_ = false;
        consume_through(nl);
        return {Line::Kind::OversizedEnd, {}};
      }
      if (nl - head_ > max_frame_bytes_) {
        consume_through(nl);
        return {Line::Kind::Oversized, {}};
      }
      Line line{Line::Kind::Text, buffer_.substr(head_, nl - head_)};
      consume_through(nl);
      return line;
    }
    scanned_ = buffer_.size();
    if (discarding_) {
      // Each dropped chunk is cleared, so a very long line does not make the buffer grow.
      buffer_.clear();
      head_ = scanned_ = 0;
    } else if (scanned_ - head_ > max_frame_bytes_) {
      // Refused at once: the rest of the line is read and dropped, never kept.
      discarding_ = true;
      buffer_.clear();
      head_ = scanned_ = 0;
      return {Line::Kind::Oversized, {}};
    }
    if (!input_ended_ && fill()) continue;
    if (discarding_) {
      discarding_ = false;
      return {Line::Kind::OversizedEnd, {}};
    }
    // A last line without a line feed still counts as text; the next call then finds nothing and
    // returns End.
    std::string rest = buffer_.substr(head_);
    buffer_.clear();
    head_ = scanned_ = 0;
    if (rest.empty() || rest == "\r") return {Line::Kind::End, {}};
    return {Line::Kind::Text, std::move(rest)};
  }
}

RpcError LineTransport::oversized_error() const {
  return {kInvalidRequest,
          "Invalid request: a message line may hold at most " + std::to_string(max_frame_bytes_) + " bytes",
          std::nullopt};
}

std::optional<Message> LineTransport::receive() {
  for (;;) {
    Line read = read_line();
    if (read.kind == Line::Kind::End) return std::nullopt;
    // The refusal already went out with Oversized, so the end of that line is skipped without a
    // second reply.
    if (read.kind == Line::Kind::OversizedEnd) continue;
    if (read.kind == Line::Kind::Oversized) {
      // Nobody can tell the id of a line not read: the reply names none.
      if (!send(encode_error(Json(), oversized_error()))) return std::nullopt;
      continue;
    }
    std::string& line = read.text;
    std::optional<std::string> text = decode_raw_line(line);
    std::string_view codec_input = line;
    if (!codec_input.empty() && codec_input.back() == '\r') codec_input.remove_suffix(1);
    DecodeOutcome decoded = decode_message(codec_input);
    if (decoded.message) {
      if (decoded.message->kind == MessageKind::Request && text) {
        decoded.message->raw_text = std::make_shared<const std::string>(std::move(*text));
      }
      return std::move(decoded.message);
    }
    if (decoded.failure == DecodeFailure::TooDeep) {
      if (!send(encode_error(decoded.id, too_deep_error()))) return std::nullopt;
      continue;
    }
    if (text) {
      if (auto lenient = decode_tool_call_leniently(*text, paths_)) {
        // raw_text keeps the numbers as sent, while the decoded message holds 0 in place of the
        // ones out of range.
        lenient->raw_text = std::make_shared<const std::string>(std::move(*text));
        lenient->lenient = true;
        return lenient;
      }
    }
    if (decoded.failure == DecodeFailure::NotMessage) {
      // JSON that is no message has no id to answer by: the reply goes out
      // under the id 0.
      if (!send(encode_error(Json(0), RpcError{kInvalidRequest, "Invalid request", std::nullopt}))) {
        return std::nullopt;
      }
      continue;
    }
    // Text that is not JSON gets no reply, and reading goes on.
    spdlog::debug("Ignoring unparsable incoming message: {}", decoded.reason);
  }
}

// The lock is held until the whole line and its line feed are written, so lines from several
// threads do not mix. A write may take fewer bytes than offered, hence the loop. After a false
// result part of the line may already be out.
bool LineTransport::send(std::string_view line) {
  MutexLock lock(write_mu_);
  if (writer_closed_) return false;
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(out_fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for a send in progress, then only sets the flag: the descriptor stays open and a receive()
// blocked in read is not woken.
void LineTransport::close() {
  MutexLock lock(write_mu_);
  writer_closed_ = true;
}

bool LineTransport::closed() {
  MutexLock lock(write_mu_);
  return writer_closed_;
}

}  // namespace tessel::rivet
