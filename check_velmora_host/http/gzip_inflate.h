#pragma once

// Strict gzip decoding of a fetched body, for the HTTP client.

#include <cstddef>
#include <memory>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/http/body_sink.h"
#include "check_velmora_host/http/fetch_failure.h"

namespace velmora {

// Inflates a gzip-encoded body piece by piece and insists on a clean end of the stream.
class GzipInflater {
 public:
  // An inflater whose output may grow to at most maxOutput bytes.
  explicit GzipInflater(std::size_t maxOutput);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates the next piece of the encoded stream straight into out, after what it holds; the
  // cause is kGzip, kBodyTooLarge (as the output passes maxOutput) or kOutOfMemory. Where sink
  // is given, out is only a window: whatever fills it goes to sink in pieces of at most
  // kInflatedPieceBytes, and out is left empty (a sink that refuses is kOutOfMemory).
  StatusOf<FetchCause> feed(std::string_view encoded, PaddedBuffer& out, BodySink* sink = nullptr);

  static constexpr std::size_t kInflatedPieceBytes = std::size_t{1} << 20;

  // Succeeds when the input ended exactly at the end of a complete gzip member, or was empty.
  StatusOf<FetchCause> finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::size_t maxOutput_;
  std::size_t produced_ = 0;  // bytes of output so far
};

}  // namespace velmora
