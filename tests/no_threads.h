// Running test code where no thread can be started: in a child process
// that takes an unprivileged user's id (RLIMIT_NPROC binds no root) and a
// limit of tasks as low as what it has. Only root can take another id.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quarvex::testing {

// Whether this process may run code without threads (it is root).
inline bool can_take_threads_away() { return ::geteuid() == 0; }

// Runs `body` in such a child and returns its result, which the child
// exits with: 0 for success, another small number (a line, say) for the
// first check that failed. 200 and up: the child could not be set up.
inline int run_without_threads(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid()) % 20000;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(200);
    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(201);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 202;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quarvex::testing
