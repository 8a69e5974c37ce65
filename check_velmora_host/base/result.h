#pragma once

// Results that carry a value or the failure that prevented it. Each layer has failure types of
// its own, kinds with their details; the run turns them into the lines it prints.

#include <string>
#include <utility>
#include <variant>

namespace velmora {

// A failure told by a text alone, for the few causes that are a library's own words.
struct Error {
  std::string description;

  bool operator==(const Error&) const = default;
};

// A value or the failure E that prevented it.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success or a failure E, for operations without a value.
template <typename E = Error>
using StatusOf = Result<std::monostate, E>;
using Status = StatusOf<>;

inline std::monostate okStatus() { return {}; }

}  // namespace velmora
