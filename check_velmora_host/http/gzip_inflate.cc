#include "check_velmora_host/http/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>

namespace velmora {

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
// zlib counts its input and output in 32 bits.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
// Where the output buffer runs out of room it grows by at least this much.
constexpr std::size_t kMinimumGrowth = std::size_t{64} << 10;

FetchCause gzipFault(GzipFault::Kind kind, const z_stream* z = nullptr) {
  FetchCause cause = fetchCause(FetchCause::Kind::kGzip);
  cause.gzip.kind = kind;
  if (z != nullptr && z->msg != nullptr) {
    cause.gzip.zlibText = z->msg;
  }
  return cause;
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

StatusOf<FetchCause> GzipInflater::feed(std::string_view encoded, PaddedBuffer& out,
                                        BodySink* sink) {
  Stream& s = *stream_;
  if (!s.initialised) {
    return gzipFault(GzipFault::Kind::kCannotStart);
  }
  if (s.failed) {
    return gzipFault(GzipFault::Kind::kAlreadyFailed);
  }
  if (!encoded.empty()) {
    s.started = true;
  }
  while (!encoded.empty()) {
    if (s.memberEnded) {
      // Further bytes after a complete member start another member, as gzip allows.
      if (inflateReset(&s.z) != Z_OK) {
        return gzipFault(GzipFault::Kind::kCannotReset, &s.z);
      }
      s.memberEnded = false;
    }
    const auto chunk = static_cast<uInt>(std::min(encoded.size(), kMaxPiece));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    s.z.avail_in = chunk;
    int rc = Z_OK;
    do {
      if (sink != nullptr && out.size() >= kInflatedPieceBytes) {
        if (!sink->take(out.view())) {
          s.failed = true;
          return fetchCause(FetchCause::Kind::kOutOfMemory);
        }
        out.clear();
      }
      // One byte of room beyond the bound shows a stream that would pass it.
      if (out.spareSize() == 0) {
        const std::size_t wanted = std::min(std::max(out.size() * 2, out.size() + kMinimumGrowth),
                                            sink != nullptr ? kInflatedPieceBytes : maxOutput_ + 1);
        if (!out.reserve(wanted)) {
          s.failed = true;
          return fetchCause(FetchCause::Kind::kOutOfMemory);
        }
      }
      const std::size_t room =
          std::min({out.spareSize(), maxOutput_ + 1 - std::min(maxOutput_, produced_), kMaxPiece});
      s.z.next_out = reinterpret_cast<Bytef*>(out.spare());
      s.z.avail_out = static_cast<uInt>(room);
      rc = inflate(&s.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        s.failed = true;
        return gzipFault(GzipFault::Kind::kDamaged, &s.z);
      }
      out.grow(room - s.z.avail_out);
      produced_ += room - s.z.avail_out;
      if (produced_ > maxOutput_) {
        s.failed = true;
        return fetchCause(FetchCause::Kind::kBodyTooLarge);
      }
    } while (rc == Z_OK && (s.z.avail_in > 0 || s.z.avail_out == 0));
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    }
    encoded.remove_prefix(chunk - s.z.avail_in);
  }
  if (sink != nullptr && out.size() > 0) {
    if (!sink->take(out.view())) {
      s.failed = true;
      return fetchCause(FetchCause::Kind::kOutOfMemory);
    }
    out.clear();
  }
  return okStatus();
}

StatusOf<FetchCause> GzipInflater::finish() const {
  if (stream_->failed) {
    return gzipFault(GzipFault::Kind::kAlreadyFailed);
  }
  // An empty body is no stream at all, not a cut one.
  if (stream_->started && !stream_->memberEnded) {
    return gzipFault(GzipFault::Kind::kCut);
  }
  return okStatus();
}

}  // namespace velmora
