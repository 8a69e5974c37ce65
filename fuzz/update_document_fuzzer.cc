// Decodes the input as the update service's answer and walks it to the timestamp, comparing
// the outcome with the reference decoder's, and reads the timestamp too, as the update probe
// does short of the network and the clock.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "tests/reference/differential.h"
#include "tests/support/padded_text.h"

namespace velmora {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::string difference = updateDifference(text); !difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  const std::optional<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer) {
    return 0;
  }
  const Result<std::optional<std::string>, DecodeFailure> timestamp =
      updateTimestampText(buffer.value());
  if (timestamp.ok() && timestamp.value()) {
    (void)readUpdateTimestamp(*timestamp.value());
  }
  return 0;
}

}  // namespace velmora
