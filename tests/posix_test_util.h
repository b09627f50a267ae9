// Helpers for the Linux tests that change their own process (test_util.h stays portable: the
// Windows tests use it).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ml::test {

// Runs body in a forked child, so process-wide limits and filters stay there; its exit status
// (-1 when it did not exit).
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 99;
    try {
      status = body();
    } catch (...) {
    }
    _exit(status);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Makes the system call nr fail with err in this process and those it starts, as a file
// system or disk that refuses it would: only where its fifth argument has a bit of flags, when
// flags are given. For a child only: the filter cannot be taken off. False when the system
// refuses the filter.
inline bool FailSystemCall(std::uint32_t nr, int err, std::uint32_t flags = 0) {
  constexpr std::uint32_t kFifthLow = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);
  const sock_filter fail =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err));
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  if (flags == 0) {
    filter.insert(filter.end(), {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1), fail, allow});
  } else {
    filter.insert(filter.end(), {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
                                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFifthLow),
                                 BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1), fail, allow});
  }
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace ml::test
