/*
 * Works out how many more threads can start by setting the kernel's limits against the counts in
 * use, read from getrlimit, /proc and /sys/fs/cgroup. thread_room gathers the pairs of limit and
 * use and keeps the one that leaves the least room; the functions above it find and parse the
 * texts. A limit that cannot be read as a number is skipped, not taken as zero. Nothing is kept
 * between calls, so each call reads the files again.
 */
#include "util/threads.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quarvex::util {

namespace {

// Capability bits (linux/capability.h) that lift RLIMIT_NPROC.
constexpr unsigned kCapSysAdmin = 21;
// Both constants are bit positions; nproc_enforced shifts them into masks.
constexpr unsigned kCapSysResource = 24;

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<uint64_t> read_count(const std::string& path) {
  auto text = read_file(path);
  return text ? parse_count(*text) : std::nullopt;
}

// The value of "Field:" in a /proc/PID/status text.
std::string_view status_field(std::string_view status, std::string_view field) {
  for (size_t pos = 0; pos < status.size();) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    // The length test makes sure that a byte follows the name, and that byte must be the colon, so
    // a longer field name with the same beginning does not match.
    if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
      line.remove_prefix(field.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  // A missing field gives an empty view, which leading_number turns into nullopt and
  // nproc_enforced treats as an unreadable mask.
  return {};
}

// The leading decimal number of `text`.
std::optional<uint64_t> leading_number(std::string_view text) {
  uint64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// The tasks of all processes whose real user is `uid`: what RLIMIT_NPROC
// counts.
uint64_t user_tasks(uint32_t uid) {
  uint64_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = ::readdir(proc)) {
    // Process directories are named by number. Taking "self" as well would count the calling
    // process twice.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto status = read_file(fmt::format("/proc/{}/status", e->d_name));
    if (!status) continue;  // gone meanwhile
    // The Uid line lists the real, effective, saved and filesystem ids in that order, so its
    // leading number is the real one.
    auto real = leading_number(status_field(*status, "Uid"));
    if (!real || *real != uid) continue;
    // A process with 8 threads adds 8; one whose thread count cannot be read still adds 1.
    tasks += leading_number(status_field(*status, "Threads")).value_or(1);
  }
  ::closedir(proc);
  return tasks;
}

// The tasks of the whole system: the second number of the fourth field of
// /proc/loadavg ("0.10 0.20 0.30 2/345 6789").
std::optional<uint64_t> system_tasks() {
  auto text = read_file("/proc/loadavg");
  if (!text) return std::nullopt;
  const size_t slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  // In the example above the text after the slash is "345 6789"; parsing stops at the space and
  // gives 345.
  return leading_number(std::string_view(*text).substr(slash + 1));
}

}  // namespace

std::optional<uint64_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing must reach the end of the text, unlike in leading_number: "512\n" gives 512, while
  // "max\n" and "12 34" give nullopt.
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::vector<std::string> pids_cgroup_dirs(std::string_view proc_cgroup) {
  std::vector<std::string> dirs;
  auto add_with_ancestors = [&](const std::string& root, std::string path) {
    // "/a/b" yields root + "/a/b", then root + "/a", then the path is empty and the loop ends. The
    // path must begin with a slash, so that rfind finds one in each round.
    while (!path.empty() && path != "/") {
      dirs.push_back(root + path);
      path.resize(path.rfind('/'));
    }
  };
  for (size_t pos = 0; pos < proc_cgroup.size();) {
    size_t end = proc_cgroup.find('\n', pos);
    if (end == std::string_view::npos) end = proc_cgroup.size();
    std::string_view line = proc_cgroup.substr(pos, end - pos);
    pos = end + 1;
    // "hierarchy-id:controllers:path"
    const size_t a = line.find(':');
    // Only the first two colons split the line, so a path may itself contain colons.
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    // The v2 hierarchy is the line "0::/path", with no controllers named.
    if (controllers.empty() && line.substr(0, a) == "0") {
      add_with_ancestors("/sys/fs/cgroup", path);
      continue;
    }
    // Compares whole names: "cpu,pids" is tried as "cpu" and then "pids". An empty list makes one
    // round with an empty name, which matches nothing.
    for (size_t c = 0; c <= controllers.size();) {
      size_t comma = controllers.find(',', c);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(c, comma - c) == "pids") add_with_ancestors("/sys/fs/cgroup/pids", path);
      c = comma + 1;
    }
  }
  return dirs;
}

bool nproc_enforced(uint32_t uid, std::string_view cap_eff) {
  if (uid == 0) return false;
  uint64_t caps = 0;
  auto [end, err] = std::from_chars(cap_eff.data(), cap_eff.data() + cap_eff.size(), caps, 16);
  // An unreadable mask counts as enforced, so the limit is considered rather than overlooked.
  if (err != std::errc()) return true;
  // Either capability is enough to lift the limit: a mask of 1000000 hex has bit 24 set and gives
  // false.
  return (caps & (uint64_t{1} << kCapSysAdmin)) == 0 && (caps & (uint64_t{1} << kCapSysResource)) == 0;
}

std::optional<ThreadRoom> thread_room() {
  std::optional<ThreadRoom> least;
  auto consider = [&](uint64_t limit, uint64_t used, std::string name) {
    // Use may exceed the limit, for instance when the limit was lowered later: 120 in use of 100
    // gives 0, not a wrapped huge number. On equal room the limit considered first stays.
    const uint64_t room = limit > used ? limit - used : 0;
    if (least && least->threads <= room) return;
    least = ThreadRoom{static_cast<size_t>(room), fmt::format("{} {} with {} in use", name, limit, used)};
  };

  rlimit nproc{};
  if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    const uint32_t uid = ::getuid();
    auto status = read_file("/proc/self/status");
    if (status && nproc_enforced(uid, status_field(*status, "CapEff"))) {
      consider(nproc.rlim_cur, user_tasks(uid), fmt::format("RLIMIT_NPROC of user {}", uid));
    }
  }
  if (auto cgroups = read_file("/proc/self/cgroup")) {
    for (const std::string& dir : pids_cgroup_dirs(*cgroups)) {
      auto max = read_count(dir + "/pids.max");
      auto current = read_count(dir + "/pids.current");
      // An unlimited cgroup has "max" in pids.max, which parses to nullopt and drops out here, as
      // does a directory without these files.
      if (max && current) consider(*max, *current, dir + "/pids.max");
    }
  }
  if (auto tasks = system_tasks()) {
    if (auto max = read_count("/proc/sys/kernel/threads-max")) consider(*max, *tasks, "kernel.threads-max");
    if (auto max = read_count("/proc/sys/kernel/pid_max")) consider(*max, *tasks, "kernel.pid_max");
  }
  return least;
}

}  // namespace quarvex::util
