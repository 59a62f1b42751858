// The readings that give the room for threads, and the room itself in a
// process whose limit leaves none.
#include "util/threads.h"

#include <gtest/gtest.h>

#include "../no_threads.h"
#include "util/mod.h"

namespace quarvex::util {
namespace {

TEST(ThreadRoom, LimitFiles) {
  EXPECT_EQ(parse_count("100\n"), 100u);
  EXPECT_EQ(parse_count("0"), 0u);
  EXPECT_EQ(parse_count("max\n"), std::nullopt);
  EXPECT_EQ(parse_count(""), std::nullopt);
  EXPECT_EQ(parse_count("12a\n"), std::nullopt);
}

TEST(ThreadRoom, PidsCgroupsWithTheirAncestors) {
  struct Case {
    const char* cgroup;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      // v2 only, as systemd runs a service.
      {"0::/system.slice/quarvex.service\n",
       {"/sys/fs/cgroup/system.slice/quarvex.service", "/sys/fs/cgroup/system.slice"}},
      // v1 with the pids controller (alone or with others), and v2 beside.
      {"12:pids:/user.slice/user-1000.slice\n4:cpu,cpuacct:/x\n0::/user.slice\n",
       {"/sys/fs/cgroup/pids/user.slice/user-1000.slice", "/sys/fs/cgroup/pids/user.slice",
        "/sys/fs/cgroup/user.slice"}},
      {"3:memory,pids:/a\n", {"/sys/fs/cgroup/pids/a"}},
      // The roots have no limit files.
      {"8:pids:/\n0::/\n", {}},
      {"garbage\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pids_cgroup_dirs(c.cgroup), c.dirs) << c.cgroup;
  }
}

TEST(ThreadRoom, TheProcessLimitBindsOnlyWithoutPrivilege) {
  EXPECT_FALSE(nproc_enforced(0, "0000000000000000"));
  EXPECT_TRUE(nproc_enforced(1000, "0000000000000000"));
  EXPECT_FALSE(nproc_enforced(1000, "0000000001000000"));  // CAP_SYS_RESOURCE
  EXPECT_FALSE(nproc_enforced(1000, "0000000000200000"));  // CAP_SYS_ADMIN
  EXPECT_TRUE(nproc_enforced(1000, "00000000000004c0"));   // others
}

// A process whose user already has as many tasks as its limit: no room,
// and the limit that says so; a thread asked for is a transient error.
TEST(ThreadRoom, NoneLeftUnderTheProcessLimit) {
  if (!testing::can_take_threads_away()) GTEST_SKIP() << "needs root to run a child as another user";
  const int result = testing::run_without_threads([] {
    auto room = thread_room();
    if (!room) return 1;
    if (room->threads != 0) return 2;
    if (room->limit.find("RLIMIT_NPROC of user") != 0) return 3;
    auto thread = start_named_thread("lone", [] {});
    if (thread) return 4;
    if (!thread.error().is_transient()) return 5;
    if (thread.error().display().find("cannot start thread \"lone\": ") != 0) return 6;
    if (try_spawn_named_thread("lone", [] {})) return 7;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quarvex::util
