#include "check_velmora_host/documents/update_document.h"

#include <utility>

#include "check_velmora_host/documents/json_reading.h"

namespace velmora {

namespace {

// The depth of an entry's value: the answer itself is at depth 1.
constexpr int kEntryDepth = 2;

}  // namespace

Result<std::optional<std::string>, DecodeFailure> updateTimestampText(const PaddedBuffer& text) {
  // Any entry may serve; the last one in the text is never overridden by a duplicate key.
  std::optional<json::od::json_type> lastKind;
  std::string lastString;
  json::TopLevelReader reader;
  // An update answer is small, bounded by the fetch: telling why one does not decode needs no
  // clock.
  WorkBudget unbounded(RunClock::time_point::max());
  const StatusOf<DecodeFailure> read = reader.read(
      text,
      [&](std::string_view, json::od::value& value, std::uint32_t) {
        const json::od::json_type kind = json::kindOf(value);
        lastKind = kind;
        if (kind != json::od::json_type::string) {
          return json::skipValue(value, kEntryDepth);
        }
        std::string_view string;
        const json::error_code code = json::readString(value, string);
        lastString.assign(string);
        return code;
      },
      unbounded);
  if (!read.ok()) {
    return read.error();
  }
  if (!lastKind) {
    return std::optional<std::string>();
  }
  if (*lastKind != json::od::json_type::string) {
    return json::wrongKind(DecodedSubject::kUpdateTimestamp, json::jsonKindOf(*lastKind));
  }
  return std::optional<std::string>(std::move(lastString));
}

}  // namespace velmora
