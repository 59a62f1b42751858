#include "util/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "errors.h"
#include "util/json.h"

namespace quarvex::util::log {

namespace {

// spdlog's own short names are lower-case ("warning"); lines show the
// upper-case name.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Stands for err and for critical too, which has no case of its own below.
    std::string_view name = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a registered flag through clone() when it compiles a pattern, so the copy must
  // behave like the original; with no fields, a new object does.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

spdlog::level::level_enum to_spdlog(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::Error: return spdlog::level::err;
    case config::LogLevel::Warn: return spdlog::level::warn;
    case config::LogLevel::Info: return spdlog::level::info;
    case config::LogLevel::Debug: return spdlog::level::debug;
    case config::LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::err;
}

}  // namespace

std::shared_ptr<spdlog::logger> make_logger(const config::LogSettings& settings,
                                            std::shared_ptr<spdlog::sinks::sink> sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be registered before set_pattern, which compiles the pattern at once and would
  // not know %* as the level name otherwise.
  formatter->add_flag<LevelFlag>('*');
  // %^..%$ is the coloured range; %z is the UTC offset as +HH:MM.
  formatter->set_pattern(settings.timestamp ? "%^%Y-%m-%dT%H:%M:%S.%e%z - %*%$ %v" : "%^%*%$ %v");
  auto logger = std::make_shared<spdlog::logger>("quarvex", std::move(sink));
  logger->set_formatter(std::move(formatter));
  logger->set_level(to_spdlog(settings.level));
  // Errors must reach the terminal before a fatal fault or _Exit.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void install_silent_logger() {
  auto logger = std::make_shared<spdlog::logger>("quarvex", std::make_shared<spdlog::sinks::null_sink_mt>());
  // The null sink would discard messages anyway; with the level off they are not even formatted.
  logger->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(logger));
}

std::string to_string(const OutsideText& t) {
  const size_t size = t.size != 0 ? t.size : t.text.size();
  if (size <= kOutsideTextMax) {
    return t.quoted ? debug_quote(t.text) : std::string(t.text);
  }
  // Back to the first byte of a character (past at most three UTF-8
  // continuation bytes), so that the cut never splits one.
  size_t cut = std::min(kOutsideTextMax, t.text.size());
  if (cut < t.text.size()) {
    for (int i = 0; i < 3 && (static_cast<unsigned char>(t.text[cut]) & 0xC0) == 0x80; ++i) --cut;
  } else {
    // Only the start is at hand, and it ends before the limit.
    cut = util::utf8_boundary(t.text);
  }
  const std::string_view head = t.text.substr(0, cut);
  return fmt::format("{}... ({} bytes)", t.quoted ? debug_quote(head) : std::string(head), size);
}

std::string outside_json(const boost::json::value& v) {
  util::JsonHead head = util::compact_json_head(v, kOutsideTextMax + 1);
  return to_string(outside_start(head.text, head.size));
}

std::string outside_json(const boost::json::array& a) {
  util::JsonHead head = util::compact_json_head(a, kOutsideTextMax + 1);
  return to_string(outside_start(head.text, head.size));
}

void install_logger(const config::LogSettings& settings) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  spdlog::set_default_logger(make_logger(settings, std::move(sink)));
}

}  // namespace quarvex::util::log
