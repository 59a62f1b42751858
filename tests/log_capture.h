// Log lines of the code under test, captured for assertions.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace quarvex::testing {

// The test binary's one default logger, installed before any test starts a
// thread: replacing the default logger while other threads log races with
// them, since they read it without a lock (and may still hold the one just
// freed). A capture points the sink at a buffer for a while instead.
class SwitchSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_target(std::ostringstream* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
  }
  // What the current target holds.
  std::string captured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_ != nullptr ? target_->str() : std::string();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (target_ != nullptr) {
      target_->write(buf.data(), static_cast<std::streamsize>(buf.size()));
    } else {
      std::fwrite(buf.data(), 1, buf.size(), stderr);
    }
  }
  void flush_() override {
    if (target_ == nullptr) std::fflush(stderr);
  }

 private:
  std::ostringstream* target_ = nullptr;  // protected by mutex_
};

inline spdlog::logger& test_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("test", std::make_shared<SwitchSink>());
    l->set_pattern("%l %v");
    l->set_level(spdlog::level::info);
    spdlog::set_default_logger(l);
    return l;
  }();
  return *logger;
}
inline SwitchSink& test_log_sink() {
  return static_cast<SwitchSink&>(*test_logger().sinks().front());
}
// Installed while the test binary starts, before any test runs.
inline const bool kTestLoggerInstalled = (test_logger(), true);

// Routes the default logger into a buffer, at trace level, for the life of
// the object. One at a time.
class LogCapture {
 public:
  LogCapture() {
    test_log_sink().set_target(&out_);
    test_logger().set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    test_logger().set_level(spdlog::level::info);
    test_log_sink().set_target(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() { return test_log_sink().captured(); }
  size_t count(std::string_view needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace quarvex::testing
