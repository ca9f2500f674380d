// Error values: a message with its lower-case context prefix, an optional wrapped cause, a
// sentinel identity for fixed errors and an optional typed payload, all searchable down the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace dovrik::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error compared by identity: copies share the identity, equal texts do not.
  static Error Sentinel(std::string message);

  // "context: cause", keeping cause as the wrapped error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own full text that still keeps cause in the chain (Go's %w in the middle
  // of a format, such as "prompt: <cause> (cleanup failed: …)").
  static Error WithCause(std::string message, const Error& cause);

  // An error carrying a typed value (for example a provider failure) that callers find with As<T>.
  template <class T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const T>(std::move(value));
    e.payload_type_ = std::type_index(typeid(T));
    return e;
  }
  // A typed error that also wraps a cause; the text is "context: cause".
  template <class T>
  static Error TypedWrap(T value, std::string_view context, const Error& cause) {
    Error e = Wrap(context, cause);
    e.payload_ = std::make_shared<const T>(std::move(value));
    e.payload_type_ = std::type_index(typeid(T));
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is the given sentinel.
  bool Is(const Error& sentinel) const;

  // The first typed value of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_ && e->payload_type_ == std::type_index(typeid(T))) {
        return static_cast<const T*>(e->payload_.get());
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
  std::shared_ptr<const void> payload_;
  std::type_index payload_type_ = std::type_index(typeid(void));
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf("load config: %s") style construction with fmt syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "load config") → "load config: <cause>" with cause kept in the chain.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline Status Ok() { return {}; }

}  // namespace dovrik::base
