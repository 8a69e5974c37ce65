/*
 * Inflates a gzip body that arrives in pieces and appends the output to the caller's string under
 * a size bound. The zlib state lives on between calls to feed, so a piece may end anywhere, even
 * inside a header. The pieces go in order and finish comes after the last, since only finish tells
 * a cut stream from a complete one. Once data proves damaged or too large, both report failure.
 */
#include "check_velmora_host/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "check_velmora_host/bounded_append.h"

struct GzipInflater::Stream {
  z_stream z{};
  bool initialised = false;
  bool started = false;      // some input has been fed
  bool memberEnded = false;  // the last byte fed closed a gzip member
  bool failed = false;
};

namespace {

// Decode gzip only: 16 added to the window bits asks zlib for the gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

Error gzipError(const z_stream& z, const char* fallback) {
  return Error{std::string("gzip: ") + (z.msg != nullptr ? z.msg : fallback)};
}

}  // namespace

GzipInflater::GzipInflater(std::size_t maxOutput)
    : stream_(std::make_unique<Stream>()), maxOutput_(maxOutput) {
  stream_->initialised = inflateInit2(&stream_->z, kGzipWindowBits) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (stream_->initialised) {
    inflateEnd(&stream_->z);
  }
}

Status GzipInflater::feed(std::string_view encoded, std::string& out) {
  Stream& s = *stream_;
  if (!s.initialised) {
    return Error{"gzip: cannot initialise the decompressor"};
  }
  if (s.failed) {
    return Error{"gzip: stream already failed"};
  }
  if (!encoded.empty()) {
    s.started = true;
  }
  std::array<unsigned char, std::size_t{64} << 10> buffer;
  while (!encoded.empty()) {
    if (s.memberEnded) {
      // Further bytes after a complete member start another member, as gzip allows.
      if (inflateReset(&s.z) != Z_OK) {
        return gzipError(s.z, "cannot reset the decompressor");
      }
      s.memberEnded = false;
    }
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(encoded.size(), 1u << 30));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    s.z.avail_in = chunk;
    int rc = Z_OK;
    do {
      s.z.next_out = buffer.data();
      s.z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&s.z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible, as when the round before used up the
      // input and exactly filled the buffer.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        s.failed = true;
        return gzipError(s.z, "invalid compressed data");
      }
      const std::size_t produced = buffer.size() - s.z.avail_out;
      // The bound covers what out held before, too: with a bound of 100 and 90 bytes held, 11 new
      // bytes fail and are not appended. The inner min keeps the subtraction from wrapping.
      if (produced > maxOutput_ - std::min(maxOutput_, out.size())) {
        s.failed = true;
        return Error{kBodyTooLarge};
      }
      appendWithinBound(out,
                        std::string_view(reinterpret_cast<const char*>(buffer.data()), produced),
                        maxOutput_);
    } while (rc == Z_OK && (s.z.avail_in > 0 || s.z.avail_out == 0));
    // The reset waits for further bytes, so finish can still see that the input stopped at a
    // member's end.
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    }
    // Bytes zlib left unread after a member's end stay in encoded and open the next member.
    encoded.remove_prefix(chunk - s.z.avail_in);
  }
  return okStatus();
}

Status GzipInflater::finish() const {
  if (stream_->failed) {
    return Error{"gzip: stream already failed"};
  }
  // An empty body is no stream at all, not a cut one.
  if (stream_->started && !stream_->memberEnded) {
    return Error{"gzip: unexpected EOF"};
  }
  return okStatus();
}
