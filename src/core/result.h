// A figure or the reason it could not be had ("path: reason").
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel {

struct Failure {
  std::string reason;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure failure) : reason_(std::move(failure.reason)) {}  // NOLINT

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return reason_; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

// Prefixes a failure with where it happened: "path: reason".
template <class T>
Result<T> located(const std::string& where, Result<T> result) {
  if (result) return result;
  return Failure{where + ": " + result.error()};
}

}  // namespace quorvel
