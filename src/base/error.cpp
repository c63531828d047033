/*
 * Builds errors and searches their chains of causes. A cause is moved into shared ownership, so
 * copies of an error share one chain, which Is and FaultOf walk from the outermost error inward.
 */
#include "base/error.h"

#include <cstring>

namespace vostrel {

Error::Error(const ErrorKind& kind, std::string message, Error cause)
    : kind_(&kind), message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

// The new error has no kind of its own; Is and FaultOf reach the cause's kind through the chain.
Error Error::Wrap(std::string context, Error cause) {
  Error e;
  e.message_ = std::move(context);
  e.message_ += ": ";
  e.message_ += cause.message_;
  // Moved only now, because the line above still reads the cause's message.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WrapKind(const ErrorKind& kind, std::string_view detail) {
  Error e;
  e.kind_ = &kind;
  e.message_ = kind.text;
  e.message_ += ": ";
  e.message_ += detail;
  return e;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

Fault FaultOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != nullptr && e->kind()->fault != Fault::kOther) return e->kind()->fault;
  }
  return Fault::kOther;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}

}  // namespace vostrel
