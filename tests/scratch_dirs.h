// The scratch directories of a unit-test process. The test main ends the
// process without running static destructors, so a directory held by a
// static fixture would outlive it; the main removes what is still listed
// here just before it ends.
#pragma once

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

// Removes the directories `<temp>/<prefix><pid>-...` whose process has
// ended. A death test's child re-runs the test up to the statement that
// ends it, so it makes scratch directories of its own that nothing of it
// removes; its parent sweeps them once the child is gone. Directories of
// processes still running are left alone.
inline void remove_dirs_of_ended_processes(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    int pid = 0;
    const char* first = name.data() + prefix.size();
    const auto [end, err] = std::from_chars(first, name.data() + name.size(), pid);
    if (err != std::errc() || end == first || *end != '-' || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace quarvex::testing
