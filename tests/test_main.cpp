// The main of every unit-test binary. It ends the process as the server
// does, without running static destructors: detached threads (the node
// request pools, the metrics endpoint) outlive the tests and may still be
// using what those destructors free, the default logger first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "scratch_dirs.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A death test's child runs in a fresh process (fork and exec): a forked
  // copy of a process with threads may start none of its own, and the
  // stores and node clients under test start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see how TBB's scheduler, an uninstrumented
  // library, hands tasks and their data between its threads, and reports
  // every hand-off as a race: under it, TBB's loops run on the calling
  // thread alone. Races between the threads of our own are still seen.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
#endif
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would run at exit: run it here.
  if (__lsan_do_recoverable_leak_check() != 0) rc = 1;
#endif
  // The directories of static fixtures, whose destructors will not run.
  quarvex::testing::ScratchDirs::get().remove_all();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
