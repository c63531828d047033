// Errors as values: a kind (compared by identity), a message and an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vostrel {

// What a failure means to whoever has to answer for it. The API turns these
// into status codes in one place; most kinds are kOther.
enum class Fault {
  kOther,
  kNotFound,      // the named record or file does not exist
  kInvalid,       // the request itself is wrong (bad or missing values, a clash)
  kUnauthorized,  // wrong credentials
  kConflict,      // something still refers to the record
  kBusy,          // refused for now: locked out, or already in progress
};

// A category of failure. Kinds are static objects; two errors share a category
// exactly when they point at the same kind.
struct ErrorKind {
  const char* text;
  Fault fault = Fault::kOther;
};

class Error {
 public:
  Error() = default;
  // A plain error of the given kind whose message is the kind's text.
  explicit Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}
  // An error with its own message and no category.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}
  // The same with `cause` kept attached: a layer that files a failure under
  // its own kind without losing what it was.
  Error(const ErrorKind& kind, std::string message, Error cause);

  // "context: cause" where the new error keeps `cause` attached, so that Is()
  // still finds the cause's category.
  static Error Wrap(std::string context, Error cause);
  // "kind: detail" carrying the kind: the kind's text, a colon, a blank, the detail.
  static Error WrapKind(const ErrorKind& kind, std::string_view detail);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// True when `err` or any error in its chain of causes is of `kind`.
bool Is(const Error& err, const ErrorKind& kind);

// The fault of the first kind in the chain of causes that has one other than
// kOther; kOther when none has.
Fault FaultOf(const Error& err);

// std::expected with the attribute that libstdc++ leaves off: a result that
// is dropped on the floor is a warning (an error in the clang check).
// Discard one on purpose with (void) and say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An error from the C library's errno, with an operation and path as context:
// "open /x/y: Permission denied".
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace vostrel
