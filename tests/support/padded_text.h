#pragma once

// Texts put into the padded buffers that the decoders read, as the tests, fuzz targets and
// benchmarks hand them over; the check itself only fills buffers from files and the network.

#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"

namespace velmora {

// A buffer holding a copy of text, or the failure to map it.
inline Result<PaddedBuffer> paddedCopyOf(std::string_view text) {
  PaddedBuffer buffer;
  // Room for exactly the text: append alone would take twice as much as it grows.
  if (Status reserved = buffer.reserve(text.size()); !reserved.ok()) {
    return reserved.error();
  }
  if (Status appended = buffer.append(text); !appended.ok()) {
    return appended.error();
  }
  return buffer;
}

}  // namespace velmora
