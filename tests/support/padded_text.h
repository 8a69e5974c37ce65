#pragma once

// Texts put into the padded buffers that the decoders read, as the tests, fuzz targets and
// benchmarks hand them over; the check itself only fills buffers from files and the network.

#include <optional>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"

namespace velmora {

// A buffer holding a copy of text; nothing where it could not be mapped.
inline std::optional<PaddedBuffer> paddedCopyOf(std::string_view text) {
  PaddedBuffer buffer;
  // Room for exactly the text: append alone would take twice as much as it grows.
  if (!buffer.reserve(text.size()) || !buffer.append(text)) {
    return std::nullopt;
  }
  return buffer;
}

}  // namespace velmora
