#pragma once

// Results that carry a value or the description of the failure that prevented it.

#include <string>
#include <utility>
#include <variant>

namespace velmora {

// The description of a failure, worded as the check reports it.
struct Error {
  std::string description;
};

// A value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for operations without a value.
using Status = Result<std::monostate>;

inline Status okStatus() { return std::monostate{}; }

}  // namespace velmora
