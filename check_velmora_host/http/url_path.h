#pragma once

// Percent-encoding of a certname as one segment of the update service's URL path.

#include <string>
#include <string_view>

namespace velmora {

// Encodes text as one URL path segment: letters, digits and "-._~" and the sub-delimiters that
// cannot end a segment stay as they are, everything else is percent-encoded, and a segment
// that is only dots ("." or "..") has its dots encoded so it cannot climb the path.
std::string encodePathSegment(std::string_view text);

}  // namespace velmora
