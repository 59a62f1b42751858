/*
 * Builds the error values that the program passes around, and turns them into text. An ErrorKind
 * is a tag plus the fields that tag uses, and the switches over the tag pick which of them to
 * print. An Error owns one kind and, through a unique pointer, an optional cause, so wrapping an
 * error builds a singly linked chain from the newest context down to the root. Display,
 * description and is_transient only read that chain, while context consumes the error it wraps.
 */
#include "errors.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quarvex {

ErrorKind ErrorKind::msg(std::string text) {
  ErrorKind k;
  k.tag = Tag::Msg;
  k.text = std::move(text);
  return k;
}

ErrorKind ErrorKind::connection(std::string text) {
  ErrorKind k;
  k.tag = Tag::Connection;
  k.text = std::move(text);
  return k;
}

ErrorKind ErrorKind::rpc(int64_t code, std::string message, std::string method) {
  ErrorKind k;
  k.tag = Tag::RpcError;
  k.code = code;
  k.message = std::move(message);
  k.method = std::move(method);
  return k;
}

ErrorKind ErrorKind::interrupt(int32_t signal) {
  ErrorKind k;
  k.tag = Tag::Interrupt;
  k.signal = signal;
  return k;
}

ErrorKind ErrorKind::too_popular() {
  ErrorKind k;
  k.tag = Tag::TooPopular;
  return k;
}

std::string ErrorKind::display() const {
  switch (tag) {
    case Tag::Msg:
      return text;
    case Tag::Connection:
      return fmt::format("Connection error: {}", text);
    case Tag::RpcError:
      return fmt::format("{} RPC error {}: {}", method, code, message);
    case Tag::Interrupt:
      return fmt::format("Iterrupted by signal {}", signal);
    case Tag::TooPopular:
      return "Too many history entries";
  }
  return text;
}

// Unlike display, leaves out the variable details: an RPC error gives just "RPC error", without
// its method, code or message. Only Msg still yields its own text.
std::string ErrorKind::description() const {
  switch (tag) {
    case Tag::Msg:
      return text;
    case Tag::Connection:
      return "Connection error";
    case Tag::RpcError:
      return "RPC error";
    case Tag::Interrupt:
      return "Interruption by external signal";
    case Tag::TooPopular:
      return "Too many history entries";
  }
  return text;
}

std::string ErrorKind::debug() const {
  switch (tag) {
    case Tag::Msg:
      return fmt::format("Msg({})", debug_quote(text));
    case Tag::Connection:
      return fmt::format("Connection({})", debug_quote(text));
    case Tag::RpcError:
      return fmt::format("RpcError({}, {}, {})", code, debug_quote(message), debug_quote(method));
    case Tag::Interrupt:
      return fmt::format("Interrupt({})", signal);
    case Tag::TooPopular:
      return "TooPopular";
  }
  return "";
}

Error::Error(ErrorKind kind) : kind_(std::move(kind)) {}

Error::Error(ErrorKind kind, Error cause)
    : kind_(std::move(kind)), cause_(std::make_unique<Error>(std::move(cause))) {}

Error::Error(std::string text) : kind_(ErrorKind::msg(std::move(text))) {}

Error::Error(const char* text) : kind_(ErrorKind::msg(text)) {}

Error Error::foreign(std::string text) {
  Error e(ErrorKind::msg(std::move(text)));
  e.foreign_ = true;
  return e;
}

// Goes through foreign, so a transient error is also marked foreign and debug prints it as bare
// quoted text.
Error Error::transient(std::string text) {
  Error e = foreign(std::move(text));
  e.transient_ = true;
  return e;
}

// The flag stays on the link that was created with it, so the whole chain is searched; context
// added on top does not hide a transient root.
bool Error::is_transient() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->transient_) return true;
  }
  return false;
}

// Copies the causes recursively, since each link is the sole owner of the next; both flags are
// carried over at every level.
Error Error::clone() const {
  Error e(kind_);
  e.foreign_ = foreign_;
  e.transient_ = transient_;
  if (cause_) e.cause_ = std::make_unique<Error>(cause_->clone());
  return e;
}

std::string Error::display() const { return kind_.display(); }

std::string Error::description() const { return kind_.description(); }

// One line per link, outermost first, each ending in a newline: "Error: failed to update
// subscriptions", then "Caused by: Too many history entries".
std::string Error::display_chain() const {
  std::string out = fmt::format("Error: {}\n", display());
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += fmt::format("Caused by: {}\n", c->display());
  }
  return out;
}

std::string Error::debug() const {
  // A foreign error shows only its quoted text, "eof", where a plain message shows Msg("eof").
  std::string out = foreign_ ? debug_quote(kind_.text) : kind_.debug();
  if (cause_) out += fmt::format(" caused by {}", cause_->debug());
  return out;
}

Error Error::context(ErrorKind kind) && { return Error(std::move(kind), std::move(*this)); }

Error Error::context(std::string text) && {
  return Error(ErrorKind::msg(std::move(text)), std::move(*this));
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void fatal(std::string_view message) {
  // abort runs no destructors or exit handlers, so buffered output is flushed by hand first.
  std::fflush(stdout);
  // The precision bounds the read, as a string_view need not end in a null byte.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarvex
