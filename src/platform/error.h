// Errors are values: a chain of messages, the outermost context first and the
// innermost cause last. Nothing in this program throws across a module
// boundary; library exceptions are caught where they arise and turned into an
// Error.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // The system's own text for a failed call.
  static Error from_system(const std::error_code& ec);

  // Wraps this error as the cause of a new outermost message.
  Error&& context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }
  Error& context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }

  // The outermost message: what a log line shows of an error.
  const std::string& message() const { return chain_.back(); }
  // Outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // The whole chain as main prints it on standard error, after "Error: ".
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context message when this holds an error; passes a value through.
  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Error& error() & { assert(!ok()); return std::get<1>(e_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(e_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(e_)); }

  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(e_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<std::monostate, Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kestrum
