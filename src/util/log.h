// The process-wide logger: leveled lines on standard error, standard output
// being reserved for the Electrum event log.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "config.h"

namespace quarvex::util::log {

// A logger that drops everything, installed as the default before the
// configuration is read, so that nothing can reach standard output (where
// the library's own default logger writes) in the meantime.
void install_silent_logger();

// Installs the configured logger on standard error as the process default:
// "[<local time %Y-%m-%dT%H:%M:%S.mmm+HH:MM> - ]LEVEL message", the part
// before the message coloured by level only when standard error is a
// terminal. Statements above the level are skipped before formatting.
void install_logger(const config::LogSettings& settings);

// The same layout over `sink`, for tests of the line format.
std::shared_ptr<spdlog::logger> make_logger(const config::LogSettings& settings,
                                            std::shared_ptr<spdlog::sinks::sink> sink);

// The most bytes of one text from outside (a client's method, path or
// parameters) that a log line carries: a line stays short whatever a
// client sends, and the log cannot be filled at the cost of one request.
inline constexpr size_t kOutsideTextMax = 1024;

// A text from outside as log lines show it: its first kOutsideTextMax
// bytes at most, cut before a character whose bytes would not all fit,
// then, when it was cut, "... (N bytes)" with its whole length. Quoted, it
// is shown in debug form ("a\"b"), the length note after the quotes.
// Formatted only when the line is written; borrows the text.
struct OutsideText {
  std::string_view text;
  bool quoted = false;
  // The whole length when `text` is only the start of the text (which need
  // not be at hand): at least its first kOutsideTextMax + 1 bytes, or all
  // of it. 0 when `text` is all of it.
  size_t size = 0;
};
inline OutsideText outside(std::string_view text) { return {text, false}; }
inline OutsideText outside_quoted(std::string_view text) { return {text, true}; }
// The start of a text of `size` bytes, as above.
inline OutsideText outside_start(std::string_view start, size_t size, bool quoted = false) {
  return {start, quoted, size};
}

// The form above, as a string.
std::string to_string(const OutsideText& t);

// The compact JSON text of a value from outside in that form, written only
// as far as the cut (the rest is counted).
std::string outside_json(const boost::json::value& v);
std::string outside_json(const boost::json::array& a);

}  // namespace quarvex::util::log

template <>
struct fmt::formatter<quarvex::util::log::OutsideText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvex::util::log::OutsideText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarvex::util::log::to_string(t), ctx);
  }
};
