#pragma once

// A cache log that keeps the events a test provokes, to compare as values, and how tests print
// them and the cache's failures.

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/cache/cache_log.h"

namespace velmora {

// One event of the agent cache, with what came with it.
struct CacheEvent {
  enum class Kind { kCouldNotUse, kUsing, kWriting, kUnableToWrite };
  Kind kind;
  FileFailure failure = {};
  std::optional<std::string> path = {};
  std::size_t bytes = 0;
  absl::Time modified = {};
  absl::Time cutOff = {};

  bool operator==(const CacheEvent&) const = default;
};

inline CacheEvent couldNotUse(FileFailure failure) {
  return {.kind = CacheEvent::Kind::kCouldNotUse, .failure = std::move(failure)};
}
inline CacheEvent writing(std::optional<std::string> path, std::size_t bytes) {
  return {.kind = CacheEvent::Kind::kWriting, .path = std::move(path), .bytes = bytes};
}
inline CacheEvent unableToWrite(FileFailure failure) {
  return {.kind = CacheEvent::Kind::kUnableToWrite, .failure = std::move(failure)};
}

// Keeps every event in the order it came.
class RecordingCacheLog final : public CacheLog {
 public:
  void couldNotUseCachedFile(const FileFailure& failure) override {
    events.push_back(couldNotUse(failure));
  }
  void usingCachedFile(absl::Time modified, absl::Time cutOff) override {
    events.push_back({.kind = CacheEvent::Kind::kUsing, .modified = modified, .cutOff = cutOff});
  }
  void writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) override {
    events.push_back(writing(path ? std::optional<std::string>(*path) : std::nullopt, bytes));
  }
  void unableToWriteCacheFile(const FileFailure& failure) override {
    events.push_back(unableToWrite(failure));
  }

  // The kinds of the events, for a test that looks no further.
  std::vector<CacheEvent::Kind> kinds() const {
    std::vector<CacheEvent::Kind> kinds;
    for (const CacheEvent& event : events) {
      kinds.push_back(event.kind);
    }
    return kinds;
  }

  std::vector<CacheEvent> events;
};

inline void PrintTo(const FileFailure& failure, std::ostream* out) {
  *out << "{" << failure.operation << " " << failure.path << ": " << std::strerror(failure.error)
       << "}";
}

inline void PrintTo(const CacheEvent& event, std::ostream* out) {
  switch (event.kind) {
    case CacheEvent::Kind::kCouldNotUse:
      *out << "couldNotUse";
      PrintTo(event.failure, out);
      break;
    case CacheEvent::Kind::kUsing:
      *out << "using{" << event.modified << ", " << event.cutOff << "}";
      break;
    case CacheEvent::Kind::kWriting:
      *out << "writing{" << event.path.value_or("<nil>") << ", " << event.bytes << "}";
      break;
    case CacheEvent::Kind::kUnableToWrite:
      *out << "unableToWrite";
      PrintTo(event.failure, out);
      break;
  }
}

}  // namespace velmora
