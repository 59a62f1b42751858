// The one error type of the system, and the Result every fallible call returns.
//
// An Error is a kind (which says what failed and gives the display text) and
// an optional owned cause (the failure it wraps). Context is added by
// wrapping: wrap(result, [&] { return "failed to open db"; }) builds its text
// only on failure. Errors are move-only; the whole chain moves with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarvex {

// The closed set of error kinds, each with its fields.
struct ErrorKind {
  enum class Tag { Msg, Connection, RpcError, Interrupt, TooPopular };

  Tag tag = Tag::Msg;
  std::string text;     // Msg, Connection
  int64_t code = 0;     // RpcError
  std::string message;  // RpcError
  std::string method;   // RpcError
  int32_t signal = 0;   // Interrupt

  static ErrorKind msg(std::string text);
  static ErrorKind connection(std::string text);
  static ErrorKind rpc(int64_t code, std::string message, std::string method);
  static ErrorKind interrupt(int32_t signal);
  static ErrorKind too_popular();

  // "Connection error: {}", "{method} RPC error {code}: {message}", ...
  std::string display() const;
  // A fixed short text per kind ("RPC error", ...); Msg gives its text.
  std::string description() const;
  // Interrupt(15), Msg("text"), RpcError(-5, "Block not found", "getblock").
  std::string debug() const;
};

class Error {
 public:
  explicit Error(ErrorKind kind);
  Error(ErrorKind kind, Error cause);
  // A text gives a Msg error, the common way of failing with a message.
  explicit Error(std::string text);
  explicit Error(const char* text);

  // The failure of another facility (an I/O error, a decoding error...):
  // it shows as its own text in the chain but is not one of our kinds.
  static Error foreign(std::string text);
  // A foreign failure for want of something the system may have again
  // later (a thread it could not start): work that met it may be tried
  // again instead of failing for good.
  static Error transient(std::string text);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  // An explicit deep copy, for the few places that hand one error to several
  // readers (a remembered stop signal).
  Error clone() const;

  const ErrorKind& kind() const { return kind_; }
  bool is(ErrorKind::Tag tag) const { return !foreign_ && kind_.tag == tag; }
  bool is_foreign() const { return foreign_; }
  // Whether this error or one of its causes is transient.
  bool is_transient() const;
  // The wrapped failure, or nullptr. The error owns it.
  const Error* cause() const { return cause_.get(); }

  // This error's own text; causes are not shown.
  std::string display() const;
  std::string description() const;
  // "Error: {}\n" then one "Caused by: {}\n" per cause, outermost first.
  std::string display_chain() const;
  // The kind's debug form followed by the cause's, for warnings and faults.
  std::string debug() const;

  // Wraps this error as the cause of a new one.
  Error context(ErrorKind kind) &&;
  Error context(std::string text) &&;

 private:
  ErrorKind kind_;
  bool foreign_ = false;
  bool transient_ = false;
  std::unique_ptr<Error> cause_;
};

template <class T>
class [[nodiscard]] Result;

// Result<T>: a value or an Error. Result<void> carries only success or Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error take_error() { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

namespace detail {
inline ErrorKind to_kind(ErrorKind k) { return k; }
inline ErrorKind to_kind(std::string s) { return ErrorKind::msg(std::move(s)); }
inline ErrorKind to_kind(const char* s) { return ErrorKind::msg(s); }
}  // namespace detail

// Adds context to a failure: on success the result passes through unchanged
// and `ctx` is never called; on failure `ctx()` (a text or an ErrorKind)
// becomes a new error whose cause is the failure.
template <class T, class F>
Result<T> wrap(Result<T> r, F&& ctx) {
  if (r.ok()) return r;
  return Error(detail::to_kind(ctx()), r.take_error());
}

// Quotes and escapes a text the way debug output shows strings: "a\"b\n".
std::string debug_quote(std::string_view s);
// The same, appended to `out`.
void append_debug_quoted(std::string& out, std::string_view s);

// A broken invariant or storage fault: prints the message to standard error
// and aborts the process at once. No thread recovers from it.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quarvex
