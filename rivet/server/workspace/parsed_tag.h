// One release tag of a repository, as read from its tag listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::rivet {

struct ParsedTag {
  std::string name;                    // the full tag name as listed
  std::string prefix;                  // the text before the version ("v", "release-", "")
  std::vector<std::uint64_t> version;  // dot-separated numeric components, in order
  bool prerelease = false;             // a pre-release suffix follows the version
};

}  // namespace tessel::rivet
