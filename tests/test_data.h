// Reading the tests' data files. A file that is missing or unreadable
// throws at once with its path, so that a test fails on the spot instead
// of running on empty data (a fake node answering nothing, say, which the
// client would wait on and retry for ever).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quarvex::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing test data file " + path +
                             " (the fixtures are under tests/fixtures; QV_FIXTURES_DIR overrides)");
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read test data file " + path);
  return ss.str();
}

}  // namespace quarvex::testing
