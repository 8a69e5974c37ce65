// Feeds the helper's request reader what a client may send: the first bytes as the header,
// the rest as the body. Whatever it reads must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view header = input.substr(0, kRequestHeaderBytes);
  const std::string_view body = input.substr(header.size());
  // A header announces at most the bound, whatever it holds.
  if (const Result<std::size_t> length = requestBodyLength(header);
      length.ok() && length.value() > VELMORA_MAX_REQUEST_BYTES) {
    std::abort();
  }
  Result<CheckRequest> request = decodeCheckRequest(body);
  if (request.ok()) {
    const std::string encoded = encodeCheckRequest(request.value());
    if (encoded.substr(kRequestHeaderBytes) != body) {
      std::abort();
    }
  }
  return 0;
}
