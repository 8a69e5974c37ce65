// Decodes the input as the update service's answer and walks it to the timestamp, reading
// that too, as the update probe does short of the network and the clock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/status_document.h"
#include "check_velmora_host/update_timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<StatusDocument> document = decodeStatusDocument(std::string(text));
  if (!document.ok()) {
    return 0;
  }
  // Whatever is decoded must be JSON to the other reader too.
  if (!nlohmann::json::accept(text.begin(), text.end())) {
    std::abort();
  }
  const Result<std::optional<std::string>> timestamp = updateTimestampText(document.value());
  if (timestamp.ok() && timestamp.value()) {
    (void)readUpdateTimestamp(*timestamp.value());
  }
  return 0;
}
