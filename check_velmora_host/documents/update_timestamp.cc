#include "check_velmora_host/documents/update_timestamp.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "check_velmora_host/base/ascii.h"
#include "check_velmora_host/base/quoted_text.h"

namespace velmora {

namespace {

// Unreadable text is described against this form, and the element expected where reading
// stopped is named by its piece of it: "YYYY", "-", "MM", "DD", " ", "hh", ":", "mm", "ss".
// The unread rest quoted with it starts where that element should have started. The hour
// may have one digit and the blank stands for one or more spaces; the optional fraction is
// not part of the form, since anything unreadable after the seconds counts as extra text.
constexpr std::string_view kForm = "YYYY-MM-DD hh:mm:ss";

constexpr std::int64_t kNanosecondDigits = 9;

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int lastDayOfMonth(std::int64_t year, int month) {
  static constexpr int kLastDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) {
    return 29;
  }
  return kLastDays[month - 1];
}

// Walks the text once from left to right and builds the error descriptions for it.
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

  Error cannotParse(std::string_view element) const {
    std::string description = prefix();
    description.append(" as \"").append(kForm).append("\": cannot parse \"");
    description.append(cutForQuoting(rest())).append("\" as \"").append(element).append("\"");
    return Error{std::move(description)};
  }

  Error outOfRange(std::string_view field) const {
    return Error{prefix().append(": ").append(field).append(" out of range")};
  }

  Error extraText() const {
    return Error{prefix().append(": extra text: ").append(cutForQuoting(rest()))};
  }

 private:
  // The timestamp as the service sent it: any amount of text, which the description cuts.
  std::string prefix() const {
    return std::string("parsing time \"").append(cutForQuoting(text_)).append("\"");
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

Result<WallClockReading> readUpdateTimestamp(std::string_view text) {
  TimestampReader reader(text);
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  if (!reader.fixedNumber(4, year)) {
    return reader.cannotParse("YYYY");
  }
  if (!reader.separator('-')) {
    return reader.cannotParse("-");
  }
  // A month that starts with a digit but lacks the second one is out of range, not unreadable.
  if (!reader.digitAt(0)) {
    return reader.cannotParse("MM");
  }
  if (!reader.fixedNumber(2, month) || month < 1 || month > 12) {
    return reader.outOfRange("month");
  }
  if (!reader.separator('-')) {
    return reader.cannotParse("-");
  }
  if (!reader.fixedNumber(2, day)) {
    return reader.cannotParse("DD");
  }
  if (!reader.spaces()) {
    return reader.cannotParse(" ");
  }
  if (!reader.shortNumber(hour)) {
    return reader.cannotParse("hh");
  }
  if (hour > 23) {
    return reader.outOfRange("hour");
  }
  if (!reader.separator(':')) {
    return reader.cannotParse(":");
  }
  if (!reader.fixedNumber(2, minute)) {
    return reader.cannotParse("mm");
  }
  if (minute > 59) {
    return reader.outOfRange("minute");
  }
  if (!reader.separator(':')) {
    return reader.cannotParse(":");
  }
  if (!reader.fixedNumber(2, second)) {
    return reader.cannotParse("ss");
  }
  if (second > 59) {
    return reader.outOfRange("second");
  }
  const std::int64_t nanoseconds = reader.fraction();
  if (!reader.atEnd()) {
    return reader.extraText();
  }
  // The day is checked last, so text after the time is reported before an impossible date.
  if (day < 1 || day > lastDayOfMonth(year, month)) {
    return reader.outOfRange("day");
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
