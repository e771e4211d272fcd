#pragma once
// Failures as values: a Result holds either a value or a short error text, with a kind for
// callers that act on what went wrong (the text is for people, never compared).

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind : uint8_t {
  Other = 0,
  Damaged,         // stored data that does not read back as what was written
  NewerVersion,    // written by a newer version of the program
  InUse,           // held by another process
  NotRegularFile,  // a directory, device or pipe where a file was expected
  Io,              // the system refused a read or a write
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

inline Error err(std::string text, ErrorKind kind = ErrorKind::Other) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), error_(std::move(e)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.text; }
  ErrorKind error_kind() const { return error_.kind; }
  const Error& failure() const { return error_; }

 private:
  bool ok_ = true;
  Error error_;
};

}  // namespace base
