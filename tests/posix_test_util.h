// Helpers for the Linux tests that change their own process (test_util.h stays portable: the
// Windows tests use it).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

// Makes fsync of a folder fail with err in this process and those it starts, as a file system
// that cannot flush a folder would; a file's fsync is made as fdatasync, which the filter lets
// pass. The filter traps the call and a handler of SIGSYS answers it. For a child only; false
// where the system refuses the filter or the machine is not x86-64.
inline bool FailFolderFlush(int err) {
#if defined(__x86_64__)
  static int error;
  error = err;
  struct sigaction answer {};
  answer.sa_flags = SA_SIGINFO;
  answer.sa_sigaction = [](int, siginfo_t*, void* context) {
    const int saved = errno;
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const int fd = static_cast<int>(registers[REG_RDI]);
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      registers[REG_RAX] = -error;
    } else {
      registers[REG_RAX] = syscall(SYS_fdatasync, fd) == 0 ? 0 : -errno;
    }
    errno = saved;
  };
  if (sigaction(SIGSYS, &answer, nullptr) != 0) return false;
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                           const_cast<sock_filter*>(filter)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)err;
  return false;
#endif
}

}  // namespace ml::test
