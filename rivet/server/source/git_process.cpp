/*
 * Tests a revision for emptiness, a leading dash and control bytes, in that order, and returns the
 * first refusal; bytes from 0x80 up pass.
 */
#include "rivet/server/source/git_process.h"

namespace tessel::rivet {

std::optional<std::string> check_revision(std::string_view rev) {
  if (rev.empty()) return std::string("the revision is empty");
  if (rev.front() == '-') return "the revision '" + std::string(rev) + "' starts with '-'";
  for (unsigned char c : rev) {
    if (c < 0x20 || c == 0x7f) return std::string("the revision holds a control character");
  }
  return std::nullopt;
}

}  // namespace tessel::rivet
