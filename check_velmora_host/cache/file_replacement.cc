/*
 * Manages the life of a temporary file from its creation to the rename over its target, and makes
 * and recognises the names such files carry. A non-empty temporaryName_ is the sign that this
 * object still has a file to remove: moving passes that duty on, putInPlace ends it on success,
 * and giveUp carries it out. The two name functions must agree on one format, or leftovers would
 * go unrecognised.
 */
#include "check_velmora_host/cache/file_replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "absl/time/clock.h"
#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

std::uint64_t randomNumber() {
  std::uint64_t number = 0;
  // GRND_NONBLOCK fails rather than waits while the system's random source is not ready; the
  // clock's nanoseconds then stand in.
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number) {
    number = static_cast<std::uint64_t>(absl::ToUnixNanos(absl::Now()));
  }
  return number;
}

}  // namespace

FileReplacement::FileReplacement(int directory, FileDescriptor file, std::string temporaryName,
                                 std::string targetName, std::string reportedPath)
    : directory_(directory),
      file_(std::move(file)),
      temporaryName_(std::move(temporaryName)),
      targetName_(std::move(targetName)),
      reportedPath_(std::move(reportedPath)) {}

// The exchange leaves other's temporary name surely empty, which a plain string move does not
// promise, so other's destructor removes nothing.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : directory_(other.directory_),
      file_(std::move(other.file_)),
      temporaryName_(std::exchange(other.temporaryName_, std::string())),
      targetName_(std::move(other.targetName_)),
      reportedPath_(std::move(other.reportedPath_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: the removal needs the old directory and the
    // old name.
    giveUp();
    directory_ = other.directory_;
    file_ = std::move(other.file_);
    temporaryName_ = std::exchange(other.temporaryName_, std::string());
    targetName_ = std::move(other.targetName_);
    reportedPath_ = std::move(other.reportedPath_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { giveUp(); }

void FileReplacement::giveUp() {
  if (!temporaryName_.empty()) {
    ::unlinkat(directory_, temporaryName_.c_str(), 0);
    temporaryName_.clear();
  }
}

StatusOf<FileFailure> FileReplacement::putInPlace() {
  if (::renameat(directory_, temporaryName_.c_str(), directory_, targetName_.c_str()) != 0) {
    // The temporary name is kept here, so the destructor still removes the file.
    return FileFailure{"rename", reportedPath_, errno};
  }
  temporaryName_.clear();
  return okStatus();
}

std::string newTemporaryNameFor(std::string_view target) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(randomNumber()));
  return "." + std::string(target) + suffix;
}

bool isTemporaryNameFor(std::string_view target, std::string_view name) {
  const std::string prefix = "." + std::string(target) + ".";
  // The length check stops the prefix's last dot from doubling as the dot of ".tmp": for target
  // "a", ".a.tmp" passes both other tests, but 6 - 3 - 4 below would wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() < prefix.size() + 4) {
    return false;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t dot = middle.find('.');
  // For "123.0123456789abcdef" dot is 3 and 20 - 3 - 1 gives 16. An empty first part is refused
  // here because all_of accepts an empty range.
  if (dot == 0 || dot == std::string_view::npos || middle.size() - dot - 1 != 16) {
    return false;
  }
  const auto digits = [](std::string_view text, auto isDigit) {
    return std::all_of(text.begin(), text.end(), isDigit);
  };
  return digits(middle.substr(0, dot), isAsciiDigit) && digits(middle.substr(dot + 1), [](char c) {
           return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace velmora
