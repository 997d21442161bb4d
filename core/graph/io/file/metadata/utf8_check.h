// UTF-8 validity of text read from metadata documents and binary payloads.
#pragma once

#include <string_view>

namespace tessel::metadata {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

}  // namespace tessel::metadata
