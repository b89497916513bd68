// The one way for a step to fail without throwing: it returns an Expected, which holds what the step
// made or the Failure that kept it from making it. Shaped after C++23's std::expected (operator bool, *,
// ->, error(), value_or), which clang 14 with this standard library (the fuzzing build) does not offer:
// the day every build has <expected>, std::expected<T, Failure> takes this one's place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

// Why a step failed: the text to tell, and the system's errno when it was the system that said no (0
// otherwise), for a caller whose next step depends on which.
struct Failure {
  std::string message;
  int errnum = 0;
};

// What the system says of the errno `errnum` ("No such file or directory"), the same words on every
// platform (util/posix/error_text.cpp, util/windows/error_text.cpp: the Windows C library knows only the
// oldest errnos, and says "Unknown error" of ELOOP).
std::string errorText(int errnum);

// The system's errno as a failure: what the system says (passed on as it is), after "about: " when
// `about` (the file or folder concerned) is given.
Failure systemFailure(int errnum, const std::string& about = {});

// A value of type T, or the failure that kept a step from making it.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  // True when the step made its value.
  explicit operator bool() const { return state_.index() == 0; }
  // The value; only when the step made it.
  const T& operator*() const { return std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& operator*() { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  // The value, or `other` when the step failed.
  template <typename U>
  T value_or(U&& other) const {
    return *this ? **this : static_cast<T>(std::forward<U>(other));
  }
  // Why the step failed; only when it did.
  const Failure& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// A step that makes nothing: done, or the failure.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Failure failure) : failure_(std::move(failure)) {}

  explicit operator bool() const { return !failure_; }
  const Failure& error() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace util
