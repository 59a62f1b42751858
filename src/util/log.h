// The process-wide logger: leveled lines on standard error, standard output
// being reserved for the Electrum event log.
#pragma once

#include <memory>
#include <string>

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

}  // namespace quarvex::util::log
