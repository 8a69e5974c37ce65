#include "check_velmora_host/documents/update_timestamp.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "check_velmora_host/base/ascii.h"
#include "check_velmora_host/base/quoted_text.h"

namespace velmora {

namespace {

constexpr std::int64_t kNanosecondDigits = 9;

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int lastDayOfMonth(std::int64_t year, int month) {
  static constexpr int kLastDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) {
    return 29;
  }
  return kLastDays[month - 1];
}

// Walks the text once from left to right and tells its first fault. The unread rest of a text
// that cannot be parsed starts where the element expected should have started.
class TimestampReader {
 public:
  explicit TimestampReader(std::string_view text) : text_(text) {}

  std::string_view rest() const { return text_.substr(position_); }
  bool atEnd() const { return position_ == text_.size(); }
  bool nextIs(char c) const { return !atEnd() && text_[position_] == c; }
  bool digitAt(std::size_t offset) const {
    return position_ + offset < text_.size() && isAsciiDigit(text_[position_ + offset]);
  }

  // Reads exactly `count` digits, or none and returns false.
  bool fixedNumber(std::size_t count, int& value) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!digitAt(i)) {
        return false;
      }
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value = value * 10 + (text_[position_++] - '0');
    }
    return true;
  }

  // Reads one or two digits, or none and returns false.
  bool shortNumber(int& value) {
    if (!digitAt(0)) {
      return false;
    }
    return fixedNumber(digitAt(1) ? 2 : 1, value);
  }

  bool separator(char c) {
    if (!nextIs(c)) {
      return false;
    }
    ++position_;
    return true;
  }

  bool spaces() {
    if (!nextIs(' ')) {
      return false;
    }
    while (nextIs(' ')) {
      ++position_;
    }
    return true;
  }

  // Reads "." and its digits if a digit follows the point; digits past the ninth are cut.
  std::int64_t fraction() {
    if (!nextIs('.') || !digitAt(1)) {
      return 0;
    }
    ++position_;
    std::int64_t nanoseconds = 0;
    std::int64_t digits = 0;
    while (digitAt(0)) {
      if (digits < kNanosecondDigits) {
        nanoseconds = nanoseconds * 10 + (text_[position_] - '0');
        ++digits;
      }
      ++position_;
    }
    for (; digits < kNanosecondDigits; ++digits) {
      nanoseconds *= 10;
    }
    return nanoseconds;
  }

  TimestampFault cannotParse(std::string_view element) const {
    TimestampFault fault = faultOf(TimestampFault::Kind::kCannotParse);
    fault.rest = keptForQuoting(rest());
    fault.element = element;
    return fault;
  }

  TimestampFault outOfRange(TimestampField field) const {
    TimestampFault fault = faultOf(TimestampFault::Kind::kOutOfRange);
    fault.field = field;
    return fault;
  }

  TimestampFault extraText() const {
    TimestampFault fault = faultOf(TimestampFault::Kind::kExtraText);
    fault.rest = keptForQuoting(rest());
    return fault;
  }

 private:
  // The timestamp as the service sent it may be any amount of text: a run keeps what it quotes.
  TimestampFault faultOf(TimestampFault::Kind kind) const {
    TimestampFault fault;
    fault.kind = kind;
    fault.timestamp = keptForQuoting(text_);
    return fault;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// The elements of kTimestampForm, as a fault names the one that was expected.
constexpr std::string_view kYear = kTimestampForm.substr(0, 4);
constexpr std::string_view kDateSeparator = kTimestampForm.substr(4, 1);
constexpr std::string_view kMonth = kTimestampForm.substr(5, 2);
constexpr std::string_view kDay = kTimestampForm.substr(8, 2);
constexpr std::string_view kBlank = kTimestampForm.substr(10, 1);
constexpr std::string_view kHour = kTimestampForm.substr(11, 2);
constexpr std::string_view kTimeSeparator = kTimestampForm.substr(13, 1);
constexpr std::string_view kMinute = kTimestampForm.substr(14, 2);
constexpr std::string_view kSecond = kTimestampForm.substr(17, 2);

}  // namespace

Result<WallClockReading, TimestampFault> readUpdateTimestamp(std::string_view text) {
  TimestampReader reader(text);
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  if (!reader.fixedNumber(4, year)) {
    return reader.cannotParse(kYear);
  }
  if (!reader.separator('-')) {
    return reader.cannotParse(kDateSeparator);
  }
  // A month that starts with a digit but lacks the second one is out of range, not unreadable.
  if (!reader.digitAt(0)) {
    return reader.cannotParse(kMonth);
  }
  if (!reader.fixedNumber(2, month) || month < 1 || month > 12) {
    return reader.outOfRange(TimestampField::kMonth);
  }
  if (!reader.separator('-')) {
    return reader.cannotParse(kDateSeparator);
  }
  if (!reader.fixedNumber(2, day)) {
    return reader.cannotParse(kDay);
  }
  if (!reader.spaces()) {
    return reader.cannotParse(kBlank);
  }
  if (!reader.shortNumber(hour)) {
    return reader.cannotParse(kHour);
  }
  if (hour > 23) {
    return reader.outOfRange(TimestampField::kHour);
  }
  if (!reader.separator(':')) {
    return reader.cannotParse(kTimeSeparator);
  }
  if (!reader.fixedNumber(2, minute)) {
    return reader.cannotParse(kMinute);
  }
  if (minute > 59) {
    return reader.outOfRange(TimestampField::kMinute);
  }
  if (!reader.separator(':')) {
    return reader.cannotParse(kTimeSeparator);
  }
  if (!reader.fixedNumber(2, second)) {
    return reader.cannotParse(kSecond);
  }
  if (second > 59) {
    return reader.outOfRange(TimestampField::kSecond);
  }
  const std::int64_t nanoseconds = reader.fraction();
  if (!reader.atEnd()) {
    return reader.extraText();
  }
  // The day is checked last, so text after the time is reported before an impossible date.
  if (day < 1 || day > lastDayOfMonth(year, month)) {
    return reader.outOfRange(TimestampField::kDay);
  }

  return WallClockReading{absl::CivilSecond(year, month, day, hour, minute, second), nanoseconds};
}

absl::Time instantOf(const WallClockReading& reading, const absl::TimeZone& zone) {
  const absl::TimeZone::TimeInfo info = zone.At(reading.second);
  // `pre` carries the offset in force before a change and `post` the one after it. Where
  // clocks go ahead in summer, both pick standard time: `pre` in the spring gap and `post`
  // in the autumn overlap. For a unique reading all three instants are the same.
  const absl::Time second = info.kind == absl::TimeZone::TimeInfo::REPEATED ? info.post : info.pre;
  return second + absl::Nanoseconds(reading.nanoseconds);
}

std::int64_t updateAgeMinutes(absl::Time instant, absl::Time now) {
  constexpr std::int64_t kNanosecondsPerMinute = 60'000'000'000;
  // Saturates at the int64 bounds, infinite durations included.
  const std::int64_t elapsed = absl::ToInt64Nanoseconds(now - instant);
  const std::int64_t whole = elapsed / kNanosecondsPerMinute;
  const std::int64_t rest = elapsed - whole * kNanosecondsPerMinute;
  // Summed in double precision on purpose: far from now the last nanoseconds of a minute
  // round up to the next one. |minutes| stays below 2^28, so the cast cannot overflow.
  const double minutes = static_cast<double>(whole) +
                         static_cast<double>(rest) / static_cast<double>(kNanosecondsPerMinute);
  return static_cast<std::int64_t>(minutes);
}

}  // namespace velmora
