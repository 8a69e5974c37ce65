#include "check_velmora_host/served/time_zones.h"

#include <sys/stat.h>

#include <algorithm>

#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

constexpr std::size_t kLongestName = 255;

bool isNameCharacter(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '+' || c == '-' || c == '.';
}

// Whether name is a relative path of plain components within the zone directory.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    for (const char c : component) {
      if (!isNameCharacter(c)) {
        return false;
      }
    }
    if (end == name.size()) {
      return true;
    }
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> zoneFileNamed(std::string_view name) {
  std::string file;
  if (name == kLocalTimeFile) {
    file = std::string(kLocalTimeFile);
  } else if (isZoneName(name)) {
    file = std::string(kZoneDirectory) + "/" + std::string(name);
  } else {
    return std::nullopt;
  }
  // The zone directory and /etc are root's: what a name resolves to there is the system's.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return file;
}

std::optional<absl::TimeZone> TimeZones::zoneNamed(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto known = kept_.find(name); known != kept_.end()) {
      return known->second;
    }
  }
  const std::optional<std::string> file = zoneFileNamed(name);
  if (!file) {
    return std::nullopt;
  }
  absl::TimeZone zone;
  // As the check does with its own zone: one that does not load is UTC.
  if (!absl::LoadTimeZone(*file, &zone)) {
    zone = absl::UTCTimeZone();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.size() < kMostKept) {
    kept_.emplace(name, zone);
  }
  return zone;
}

}  // namespace velmora
