#include "base/error.h"

namespace corvane::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.node_->cause = cause.node_;
  return e;
}

std::shared_ptr<const Error> Error::Cause() const {
  if (!node_->cause) return nullptr;
  return std::make_shared<const Error>(Error(node_->cause));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    if (n->identity && target.Is(Error(n->identity))) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error::WithCause(std::move(message), cause);
}

// Never destroyed: the process's timer thread can still end a scope with these while static
// objects are being destroyed at exit.
const Error& ErrCanceled() {
  static const Error& err = *new Error(Error::Sentinel("context canceled"));
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error& err = *new Error(Error::Sentinel("context deadline exceeded"));
  return err;
}

}  // namespace corvane::base
