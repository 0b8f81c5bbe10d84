// Errors as values: a message, an optional cause, and an optional identity or typed payload.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace corvane::base {

// An immutable error. Copies share one node, so a sentinel keeps its identity when copied and
// `Is` can compare by identity along the cause chain. A typed error may also carry a sentinel's
// identity beside its own cause, so that it and everything wrapping it are that sentinel for `Is`.
// `Message()` is the whole text, the causes' texts included where the wrapping put them (as
// "context: cause").
class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // A fixed error value compared by identity: define it once (e.g. as a function-local static)
  // and return copies of it.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose text is `message` and whose cause is `cause`; the caller places the cause's
  // text in `message` where it belongs ("failed to resolve dependency a for b: <cause>").
  static Error WithCause(std::string message, Error cause);

  // An error carrying a typed value, found with `As<T>()`.
  template <typename T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(value));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }
  template <typename T>
  static Error Typed(T value, std::string message, Error cause) {
    Error e = Typed<T>(std::move(value), std::move(message));
    e.node_->cause = cause.node_;
    return e;
  }
  // A typed error that is also `identity` (a sentinel) for `Is`, with or without a cause of its own.
  template <typename T>
  static Error Typed(T value, std::string message, std::optional<Error> cause, const Error& identity) {
    Error e = Typed<T>(std::move(value), std::move(message));
    if (cause) e.node_->cause = cause->node_;
    e.node_->identity = identity.node_;
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullptr.
  std::shared_ptr<const Error> Cause() const;
  bool HasCause() const { return node_->cause != nullptr; }

  // True when this error or one of its causes is `target` (same identity), or carries an identity
  // that `target` is (the identity itself, or an error wrapping it).
  bool Is(const Error& target) const;

  // The first typed payload of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload && n->payload_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // Identity comparison (the same error value, not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<Node> cause;
    std::shared_ptr<Node> identity;  // a sentinel's node, or null
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

// "context: cause", keeping the cause.
Error Wrap(const Error& cause, std::string_view context);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Every function that can fail returns Result<T>; none throws. A std::expected whose result must
// be used: a caller that means to drop one says so with a (void) cast and the reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(Base value) : Base(std::move(value)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Sentinels shared by every subsystem.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace corvane::base
