// How many more threads the process may start: the least that its limits
// leave. Linux counts threads against each of them as it counts
// processes:
//   - RLIMIT_NPROC, against the tasks of the process's real user (all of
//     its processes, each thread a task); not enforced for root or with
//     CAP_SYS_RESOURCE or CAP_SYS_ADMIN;
//   - a pids cgroup's pids.max, against its pids.current, for the
//     process's cgroup and each of its ancestors (systemd's TasksMax is
//     one); cgroup v2 under /sys/fs/cgroup and v1 under
//     /sys/fs/cgroup/pids;
//   - kernel.threads-max and kernel.pid_max, against all tasks of the
//     system.
// What the limits leave changes as other processes start and end; this is
// what they leave when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvex::util {

struct ThreadRoom {
  size_t threads = 0;  // how many more may be started
  std::string limit;   // the limit that leaves the least, with its numbers
};

// The room the limits leave now; nullopt when none of them could be read.
std::optional<ThreadRoom> thread_room();

// ---- the readings it is made of, for tests --------------------------------

// A limit file's content ("max" or a count, with a line end): nullopt for
// "max" or anything that is not a count.
std::optional<uint64_t> parse_count(std::string_view text);

// The directories of the pids cgroups of a process, from its
// /proc/PID/cgroup: the v1 "pids" hierarchy's and the v2 one's, innermost
// first, each followed by its ancestors up to (not including) the root.
std::vector<std::string> pids_cgroup_dirs(std::string_view proc_cgroup);

// Whether RLIMIT_NPROC binds a process of real user `uid` with the
// effective capabilities `cap_eff` (the hex mask of /proc/PID/status).
bool nproc_enforced(uint32_t uid, std::string_view cap_eff);

}  // namespace quarvex::util
