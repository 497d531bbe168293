/*
 * Keeps each error as a shared, immutable Detail, so copies are cheap and wrap links a new Detail
 * to the old one instead of copying it.
 */
#include "internal/platform/result.h"

namespace velko {

Error::Error(std::string message, ErrorKind kind)
    : detail_(std::make_shared<const Detail>(Detail{std::move(message), kind, nullptr})) {}

const std::string& Error::message() const {
  static const std::string empty;
  return detail_ ? detail_->message : empty;
}

ErrorKind Error::kind() const {
  const Detail* d = detail_.get();
  if (!d) return ErrorKind::Generic;
  while (d->cause) d = d->cause.get();
  return d->kind;
}

Error Error::cause() const {
  return detail_ && detail_->cause ? Error(detail_->cause) : Error();
}

Error wrap(const Error& err, std::string_view context) {
  // Success stays success, so a caller may wrap an error without testing it first.
  if (!err) return err;
  std::string msg(context);
  msg += ": ";
  msg += err.message();
  return Error(std::make_shared<const Error::Detail>(
      Error::Detail{std::move(msg), err.detail_->kind, err.detail_}));
}

}  // namespace velko
