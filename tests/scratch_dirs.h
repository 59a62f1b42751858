// The scratch directories of a unit-test process. The test main ends the
// process without running static destructors, so a directory held by a
// static fixture would outlive it; the main removes what is still listed
// here just before it ends.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace quarvex::testing {

struct ScratchDirs {
  std::mutex mu;
  std::set<std::filesystem::path> paths;  // protected by mu

  static ScratchDirs& get() {
    static ScratchDirs* dirs = new ScratchDirs();  // never destroyed: used at exit
    return *dirs;
  }
  void add(const std::filesystem::path& p) {
    std::lock_guard lock(mu);
    paths.insert(p);
  }
  void remove(const std::filesystem::path& p) {
    std::lock_guard lock(mu);
    paths.erase(p);
  }
  // Removes every listed directory with its contents.
  void remove_all() {
    std::lock_guard lock(mu);
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    paths.clear();
  }
};

}  // namespace quarvex::testing
