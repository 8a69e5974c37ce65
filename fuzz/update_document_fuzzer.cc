// Decodes the input as the update service's answer and walks it to the timestamp, comparing
// the outcome with the reference decoder's, and reads the timestamp too, as the update probe
// does short of the network and the clock. Scans the input to its end whole, a byte at a time
// and in pieces cut at random, which must all end the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "check_velmora_host/documents/json_end_scan.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "tests/reference/differential.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

// The end of text scanned in pieces of at most maxPiece bytes, their lengths drawn by random.
json::TextEnd scannedInPieces(std::string_view text, std::size_t maxPiece, std::mt19937& random) {
  WorkBudget budget(RunClock::time_point::max());
  json::EndScanner scanner(json::kMaxDepth, budget);
  while (!text.empty()) {
    const std::size_t size = std::min<std::size_t>(text.size(), 1 + random() % maxPiece);
    if (const std::optional<json::TextEnd> end = scanner.read(text.substr(0, size))) {
      return *end;
    }
    text.remove_prefix(size);
  }
  return scanner.finish();
}

void checkScanInPieces(std::string_view text) {
  WorkBudget budget(RunClock::time_point::max());
  const json::TextEnd whole = json::scanToTheEnd(text, json::kMaxDepth, budget);
  // Cuts that differ from input to input, and stay the same for one input.
  std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
  for (const std::size_t maxPiece : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
    if (const json::TextEnd end = scannedInPieces(text, maxPiece, random); end != whole) {
      std::fprintf(stderr, "scanned whole: %d, in pieces of at most %zu bytes: %d\n",
                   static_cast<int>(whole), maxPiece, static_cast<int>(end));
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::string difference = updateDifference(text); !difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  checkScanInPieces(text);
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
