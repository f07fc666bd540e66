#pragma once

#include <exception>
#include <string>

namespace tw {

// Base of every error type the system throws. `what()` is the user-facing English
// description; subclasses carry their case and payload and compare by them.
class Error : public std::exception {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string description_;
};

// Thrown by an operation whose caller cancelled it (through its stop token). Callers tell it
// apart from failures and never log it as one.
class CancellationError : public Error {
 public:
  CancellationError() : Error("The operation was cancelled.") {}
};

}  // namespace tw
