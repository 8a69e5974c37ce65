/*
 * Checks the inflating of gzip bodies that arrive in pieces, against streams that zlib itself
 * compresses here. A helper feeds a stream to a GzipInflater piece by piece, collects the text in
 * one buffer, then calls finish, and hands back the first failure met on the way. The tests vary
 * the size of the pieces, damage the stream in chosen places and set the output bound just below
 * and exactly at the length of the text.
 */
#include "check_velmora_host/http/gzip_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

std::string gzipped(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own. The
  // zeroed z_stream selects zlib's default allocators.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // Room for the worst case is set aside up front, so that a single deflate call with Z_FINISH can
  // reach the end of the stream. The string is cut to the bytes really written afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds encoded in pieces of pieceSize bytes and returns the text or the first failure, which
// the tests compare as the run words it.
Result<std::string, FetchCause> inflateAll(const std::string& encoded, std::size_t pieceSize,
                                           std::size_t maxOutput = 1 << 20) {
  GzipInflater inflater(maxOutput);
  PaddedBuffer out;
  // The last piece may be shorter, as substr stops at the end of the text. With empty input the
  // loop doesn't run at all.
  for (std::size_t at = 0; at < encoded.size(); at += pieceSize) {
    StatusOf<FetchCause> fed = inflater.feed(std::string_view(encoded).substr(at, pieceSize), out);
    if (!fed.ok()) {
      return fed.error();
    }
  }
  // Only finish can tell that a stream was cut short: until then, more bytes might still have
  // come.
  StatusOf<FetchCause> ended = inflater.finish();
  if (!ended.ok()) {
    return ended.error();
  }
  return std::string(out.view());
}

// Pieces of a single byte split the header, the compressed data and the trailer at every possible
// place, so the inflater must keep its state from one feed to the next.
TEST(GzipInflaterTest, InflatesWholeAndPiecewise) {
  const std::string text = R"({"last_update":"2026-12-15 14:03:07"})" + std::string(5000, ' ');
  const std::string encoded = gzipped(text);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, encoded.size()}) {
    SCOPED_TRACE(piece);
    Result<std::string, FetchCause> out = inflateAll(encoded, piece);
    ASSERT_TRUE(out.ok()) << describe(out.error());
    EXPECT_EQ(out.value(), text);
  }
}

// The gzip format lets one member follow another, and their texts are joined. Neither half is
// complete JSON on its own.
TEST(GzipInflaterTest, ConcatenatedMembersFormOneText) {
  Result<std::string, FetchCause> out = inflateAll(gzipped("{\"a\":") + gzipped("1}"), 3);
  ASSERT_TRUE(out.ok()) << describe(out.error());
  EXPECT_EQ(out.value(), "{\"a\":1}");
}

// No byte is ever fed here, so it is finish that must accept a stream that never began.
TEST(GzipInflaterTest, EmptyInputIsAnEmptyText) {
  Result<std::string, FetchCause> out = inflateAll("", 1);
  ASSERT_TRUE(out.ok()) << describe(out.error());
  EXPECT_EQ(out.value(), "");
}

TEST(GzipInflaterTest, RefusesDamagedStreams) {
  const std::string good = gzipped(std::string(2000, 'x') + "{\"a\":1}");
  std::string badCrc = good;
  // A member ends in eight bytes, four of checksum and then four of length, so the sixth byte from
  // the end lies in the checksum. Flipping all its bits makes sure that it differs.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 0xff);
  std::string badHeader = good;
  badHeader[0] = 'x';
  // Cutting four bytes leaves the checksum but loses the length, and ten bytes are just the fixed
  // gzip header. Bytes after a complete member are read as the header of a next one, hence the
  // header error for "junk".
  const struct Case {
    const char* name;
    std::string encoded;
    const char* error;
  } kCases[] = {
      {"cut in the trailer", good.substr(0, good.size() - 4), "gzip: unexpected EOF"},
      {"cut mid-stream", good.substr(0, good.size() / 2), "gzip: unexpected EOF"},
      {"header only", good.substr(0, 10), "gzip: unexpected EOF"},
      {"wrong checksum", badCrc, "gzip: incorrect data check"},
      {"not gzip", badHeader, "gzip: incorrect header check"},
      {"garbage after the member", good + "junk", "gzip: incorrect header check"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string, FetchCause> out = inflateAll(c.encoded, 5);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(describe(out.error()), c.error);
  }
}

// The whole stream goes in as one piece, so the bound has to hold within a single feed: few
// compressed bytes can grow to a very long text. A bound equal to the text's 100,000 bytes is
// enough, one byte less is not.
TEST(GzipInflaterTest, StopsAtTheOutputBound) {
  const std::string encoded = gzipped(std::string(100'000, 'a'));
  Result<std::string, FetchCause> out = inflateAll(encoded, encoded.size(), 99'999);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, FetchCause::Kind::kBodyTooLarge);
  EXPECT_TRUE(inflateAll(encoded, encoded.size(), 100'000).ok());
}

}  // namespace

}  // namespace velmora
