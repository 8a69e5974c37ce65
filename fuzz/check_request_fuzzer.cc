// Feeds the helper's request reader what a client may send: the first bytes as the header,
// the rest as the body. Whatever it reads, the plugin's own encoder must make the same bytes of
// (where no text holds a NUL byte, which a C string cannot).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/wire_format.h"
#include "tests/support/plugin_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view header = input.substr(0, kRequestHeaderBytes);
  const std::string_view body = input.substr(header.size());
  // A header announces at most the bound, whatever it holds.
  if (const Result<std::size_t, RequestFault> length = requestBodyLength(header);
      length.ok() && length.value() > VELMORA_MAX_REQUEST_BYTES) {
    std::abort();
  }
  const Result<CheckRequest, RequestFault> request = decodeCheckRequest(body);
  if (!request.ok()) {
    return 0;
  }
  const CheckRequest& read = request.value();
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holdsNul(read.zoneName) ||
      std::any_of(read.arguments.begin(), read.arguments.end(), holdsNul)) {
    return 0;
  }
  const std::optional<std::string> encoded =
      pluginRequest(read.arguments, read.startedNanoseconds, read.zoneName.c_str());
  if (!encoded || encoded->substr(kRequestHeaderBytes) != body) {
    std::abort();
  }
  return 0;
}
