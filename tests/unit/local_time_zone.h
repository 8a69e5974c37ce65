#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora {

// Sets the TZ variable, which the local time zone follows, for the life of the object.
class ScopedLocalTimeZone {
 public:
  explicit ScopedLocalTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ScopedLocalTimeZone(const ScopedLocalTimeZone&) = delete;
  ScopedLocalTimeZone& operator=(const ScopedLocalTimeZone&) = delete;
  ~ScopedLocalTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace velmora
