/*
 * Keeps the helper's counters under one mutex and turns a copy of them into a status that can be
 * sent as text, read back and judged. Threads report the start and end of runs; totals grow for
 * the life of the object, while a ring of 60 one-second buckets holds what the last minute needs.
 * A snapshot sums the buckets still in the window, and the verdict rests on those two sums alone.
 * Encoding and decoding share one table of names, so both sides agree on the spelling of each
 * figure.
 */
#include "check_velmora_host/served/helper_statistics.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// A reason missing here would still be counted but would appear in no status, since the table of
// figures is built from this list. Its order is also the order of the handed_back_ figures.
constexpr HandBackReason kAllReasons[] = {
    HandBackReason::kBusy,     HandBackReason::kMemory,         HandBackReason::kDescriptors,
    HandBackReason::kThreads,  HandBackReason::kCacheDirectory, HandBackReason::kRootRun,
    HandBackReason::kTimeZone, HandBackReason::kBadRequest,
};

// The share of the last minute's runs handed back for the helper's own trouble, in percent,
// beyond which the helper is WARNING and CRITICAL.
constexpr std::uint64_t kWarningPercent = 1;
constexpr std::uint64_t kCriticalPercent = 10;

// Every figure of a status with its name and unit, in the order the status line gives them;
// the pointers are into status.
std::vector<std::pair<StatusFigure, std::uint64_t*>> namedFigures(HelperStatus& status) {
  using Unit = StatusFigure::Unit;
  // The zeros are placeholders: figuresOf fills in the values through the pointers, and
  // decodeHelperStatus uses just the names and pointers.
  std::vector<std::pair<StatusFigure, std::uint64_t*>> figures = {
      {{"served", 0, Unit::kCount}, &status.served}};
  for (const HandBackReason reason : kAllReasons) {
    figures.push_back({{"handed_back_" + std::string(nameOf(reason)), 0, Unit::kCount},
                       &status.handedBack[static_cast<std::size_t>(reason)]});
  }
  figures.insert(figures.end(),
                 {{{"peers_refused", 0, Unit::kCount}, &status.peersRefused},
                  {{"in_flight", 0, Unit::kGauge}, &status.inFlight},
                  {{"in_flight_peak", 0, Unit::kGauge}, &status.inFlightPeak},
                  {{"max_in_flight", 0, Unit::kGauge}, &status.maxInFlight},
                  {{"kept_connections", 0, Unit::kGauge}, &status.keptConnections},
                  {{"tls_handshakes", 0, Unit::kCount}, &status.tlsHandshakes},
                  {{"decodes", 0, Unit::kCount}, &status.decodes},
                  {{"memory_charged", 0, Unit::kBytes}, &status.memoryCharged},
                  {{"memory_budget", 0, Unit::kBytes}, &status.memoryBudget},
                  {{"resident", 0, Unit::kBytes}, &status.residentBytes},
                  {{"minute_runs", 0, Unit::kGauge}, &status.minuteRuns},
                  {{"minute_own_hand_backs", 0, Unit::kGauge}, &status.minuteOwnHandBacks},
                  {{"uptime", 0, Unit::kSeconds}, &status.uptimeSeconds}});
  return figures;
}

}  // namespace

// These names are part of the wire format: a reader that knows a figure by another name passes it
// over and leaves its own at zero.
std::string_view nameOf(HandBackReason reason) {
  switch (reason) {
    case HandBackReason::kBusy:
      return "busy";
    case HandBackReason::kMemory:
      return "memory";
    case HandBackReason::kDescriptors:
      return "descriptors";
    case HandBackReason::kThreads:
      return "threads";
    case HandBackReason::kCacheDirectory:
      return "cache_directory";
    case HandBackReason::kRootRun:
      return "root";
    case HandBackReason::kTimeZone:
      return "time_zone";
    case HandBackReason::kBadRequest:
      break;
  }
  return "bad_request";
}

bool isOwnTrouble(HandBackReason reason) {
  switch (reason) {
    case HandBackReason::kBusy:
    case HandBackReason::kMemory:
    case HandBackReason::kDescriptors:
    case HandBackReason::kThreads:
    case HandBackReason::kCacheDirectory:
      return true;
    case HandBackReason::kRootRun:
    case HandBackReason::kTimeZone:
    case HandBackReason::kBadRequest:
      break;
  }
  return false;
}

std::string encodeHelperStatus(const HelperStatus& status) {
  std::string text;
  for (const StatusFigure& figure : figuresOf(status)) {
    text += figure.name + "=" + std::to_string(figure.value) + "\n";
  }
  return text;
}

// Starts from a zeroed status, so a figure the text doesn't mention reads as zero, and an empty
// text is accepted as all zeros. Each line must end in a newline, the last one too. Where a name
// comes twice, the later value stands.
bool decodeHelperStatus(std::string_view text, HelperStatus& status) {
  status = HelperStatus();
  auto figures = namedFigures(status);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return false;
    }
    const std::string_view name = line.substr(0, equals);
    const std::string_view digits = line.substr(equals + 1);
    std::uint64_t value = 0;
    const auto [at, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole of digits must be one number that fits 64 bits: "12x" stops early at the x, "-1"
    // is no unsigned number, and a larger value fails as out of range.
    if (failure != std::errc() || at != digits.data() + digits.size() || digits.empty()) {
      return false;
    }
    for (auto& [figure, stored] : figures) {
      if (figure.name == name) {
        *stored = value;
      }
    }
  }
  return true;
}

// Multiplying instead of dividing keeps fractions of a percent and needs no special case for a
// minute without runs (0 > 0 is false, so OK). Of 200 runs, 2 own hand-backs are still OK (200 >
// 200 fails), 3 are WARNING, 20 still WARNING and 21 CRITICAL.
HelperHealth healthOf(const HelperStatus& status) {
  const std::uint64_t own = status.minuteOwnHandBacks;
  const std::uint64_t runs = status.minuteRuns;
  if (own * 100 > runs * kCriticalPercent) {
    return HelperHealth::kCritical;
  }
  if (own * 100 > runs * kWarningPercent) {
    return HelperHealth::kWarning;
  }
  return HelperHealth::kOk;
}

int exitStatusOf(HelperHealth health) {
  switch (health) {
    case HelperHealth::kOk:
      return 0;
    case HelperHealth::kWarning:
      return 1;
    case HelperHealth::kCritical:
      break;
  }
  return 2;
}

std::vector<StatusFigure> figuresOf(const HelperStatus& status) {
  // The table needs pointers it could write through, so it is built over a local copy; the values
  // are read out before that copy goes away.
  HelperStatus copy = status;
  std::vector<StatusFigure> figures;
  for (auto& [figure, value] : namedFigures(copy)) {
    figure.value = *value;
    figures.push_back(std::move(figure));
  }
  return figures;
}

HelperStatistics::HelperStatistics(std::uint64_t maxInFlight) : maxInFlight_(maxInFlight) {}

HelperStatistics::Second& HelperStatistics::currentSecond() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  // Seconds 60 apart share a bucket: 125 and 185 both fall on index 5, so at 185 the counts of 125
  // are dropped before new ones are added.
  Second& second = seconds_[static_cast<std::size_t>(now % 60)];
  if (second.second != now) {
    second = Second{now, 0, 0};
  }
  return second;
}

// Each call must be matched by exactly one runServed, or runHandedBack with started true; a
// surplus decrement would wrap the unsigned inFlight to a huge number.
void HelperStatistics::runStarted() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++totals_.inFlight;
  totals_.inFlightPeak = std::max(totals_.inFlightPeak, totals_.inFlight);
}

void HelperStatistics::runServed() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++totals_.served;
  --totals_.inFlight;
  ++currentSecond().runs;
}

void HelperStatistics::runHandedBack(HandBackReason reason, bool started) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++totals_.handedBack[static_cast<std::size_t>(reason)];
  // A run refused before runStarted was never added to inFlight, so it must not be taken off; it
  // still counts among the minute's runs.
  if (started) {
    --totals_.inFlight;
  }
  Second& second = currentSecond();
  ++second.runs;
  if (isOwnTrouble(reason)) {
    ++second.ownHandBacks;
  }
}

void HelperStatistics::peerRefused() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++totals_.peersRefused;
}

HelperStatus HelperStatistics::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  HelperStatus status = totals_;
  status.maxInFlight = maxInFlight_;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  for (const Second& second : seconds_) {
    // Buckets are cleared when next written, not as time passes, so stale ones are skipped here:
    // at second 185 the window is 126 to 185, and a bucket left from 125 is out.
    if (second.second > now - 60 && second.second <= now) {
      status.minuteRuns += second.runs;
      status.minuteOwnHandBacks += second.ownHandBacks;
    }
  }
  status.uptimeSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
  return status;
}

}  // namespace velmora
