/*
 * Turns the bytes of requests and answers into values and back. A request is a fixed header, whose
 * length requestBodyLength checks before the body is read, and a body for decodeCheckRequest.
 * Answers open with one byte for their kind, followed by numbers and length-prefixed texts.
 * Numbers are copied in the machine's own byte order, so both ends must share it.
 */
#include "check_velmora_host/served/check_request.h"

#include <cstring>

#include "check_velmora_host/served/wire_format.h"

namespace velmora {

namespace {

constexpr std::string_view kMagic = VELMORA_REQUEST_MAGIC;
constexpr std::string_view kStatusMagic = VELMORA_STATUS_MAGIC;
// More arguments than any scheduler passes this check, and few enough to refuse cheaply.
constexpr std::uint32_t kMaxArguments = 1024;
constexpr std::size_t kMaxZoneNameBytes = 256;

template <typename Number>
void appendNumber(std::string& out, Number value) {
  // The type's size is its size on the wire, so callers must pass a fixed-width type.
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

void appendText(std::string& out, std::string_view text) {
  // "abc" takes seven bytes: the length 3 in four, then the text.
  appendNumber(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the body front to back; every read checks that the bytes are there.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}

  template <typename Number>
  bool number(Number& value) {
    // On failure both value and rest_ stay as they were.
    if (rest_.size() < sizeof value) {
      return false;
    }
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }

  bool text(std::string& value, std::size_t limit) {
    std::uint32_t length = 0;
    // The length is compared with the bytes left before anything is copied. A failure here may
    // already have consumed the length, so the reader is not to be used afterwards.
    if (!number(length) || length > rest_.size() || length > limit) {
      return false;
    }
    value.assign(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

Result<std::size_t, RequestFault> requestBodyLength(std::string_view header) {
  if (header.size() != kRequestHeaderBytes || !header.starts_with(kMagic)) {
    return RequestFault{RequestFault::Kind::kNotARequest, 0};
  }
  std::uint32_t length = 0;
  std::memcpy(&length, header.data() + kMagic.size(), sizeof length);
  if (length > VELMORA_MAX_REQUEST_BYTES) {
    return RequestFault{RequestFault::Kind::kTooLong, length};
  }
  return std::size_t{length};
}

bool isStatusRequest(std::string_view header) {
  // The view's explicit size of 4 is needed: without it the literal would end at its first zero
  // byte.
  return header.size() == kRequestHeaderBytes && header.starts_with(kStatusMagic) &&
         header.substr(kStatusMagic.size()) == std::string_view("\0\0\0\0", 4);
}

std::string encodeStatusRequest() {
  std::string out(kStatusMagic);
  appendNumber(out, std::uint32_t{0});
  return out;
}

std::string encodeStatusAnswer(std::string_view counters) {
  std::string out(1, VELMORA_STATUS);
  appendText(out, counters);
  return out;
}

std::optional<std::string> decodeStatusAnswer(std::string_view answer) {
  if (answer.empty() || answer.front() != VELMORA_STATUS) {
    return std::nullopt;
  }
  BodyReader reader(answer.substr(1));
  std::string counters;
  // The text must fill the answer exactly; empty counters are accepted.
  if (!reader.text(counters, VELMORA_MAX_REQUEST_BYTES) || !reader.atEnd()) {
    return std::nullopt;
  }
  return counters;
}

Result<CheckRequest, RequestFault> decodeCheckRequest(std::string_view body) {
  BodyReader reader(body);
  CheckRequest request;
  std::uint32_t count = 0;
  // The order of these reads is the body's layout.
  if (!reader.number(request.startedNanoseconds) ||
      !reader.text(request.zoneName, kMaxZoneNameBytes) || !reader.number(count)) {
    return RequestFault{RequestFault::Kind::kMalformed, 0};
  }
  // Checked before resize, so that a huge announced count allocates nothing.
  if (count == 0 || count > kMaxArguments) {
    return RequestFault{RequestFault::Kind::kArgumentCount, count};
  }
  request.arguments.resize(count);
  for (std::string& argument : request.arguments) {
    if (!reader.text(argument, VELMORA_MAX_REQUEST_BYTES)) {
      return RequestFault{RequestFault::Kind::kMalformed, 0};
    }
  }
  if (!reader.atEnd()) {
    return RequestFault{RequestFault::Kind::kBytesAfterward, 0};
  }
  return request;
}

std::string encodeAnswer(const RunOutput& output) {
  // Exit status 0 with "OK\n" and no error text takes 1 + 4 + 7 + 4 = 16 bytes.
  std::string out(1, VELMORA_ANSWER);
  appendNumber(out, static_cast<std::uint32_t>(output.exitStatus));
  appendText(out, output.standardOutput);
  appendText(out, output.standardError);
  return out;
}

std::string encodeRefusal(std::string_view reason) {
  std::string out(1, VELMORA_REFUSAL);
  appendText(out, reason);
  return out;
}

}  // namespace velmora
