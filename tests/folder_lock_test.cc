// The lock launchers take on a host folder while one of them writes into it, on every
// platform (under Wine too).
#include "platform/folder_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "tests/path_conversion.h"
#include "tests/test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "platform/stop_request.h"
#include "tests/posix_test_util.h"
#endif

namespace ml {
namespace {

using namespace std::chrono_literals;

TEST(FolderLock, ASecondHolderWaitsSaysSoAndNothingIsLeft) {
  test::TempDir dir;
  DestinationFolder folder(FromPath(dir.path()));
  std::atomic<bool> released{false};
  std::atomic<bool> tookItEarly{false};
  std::atomic<int> told{0};
  std::optional<LockHolder> holder;
  std::optional<FolderLock> first;
  first.emplace(folder, 1min);
  std::thread second([&] {
    DestinationFolder same(FromPath(dir.path()));
    const FolderLock lock(same, 1min, [&](const std::optional<LockHolder>& h) {
      holder = h;
      ++told;
    });
    tookItEarly = !released;
  });
  // Time for a lock that does not hold to let the second one in.
  std::this_thread::sleep_for(200ms);
  released = true;
  first.reset();
  second.join();
  EXPECT_FALSE(tookItEarly);
  EXPECT_EQ(told, 1);
#ifndef _WIN32
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->process, getpid());
  EXPECT_FALSE(holder->program.empty());
#endif
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FolderLock, GivesUpWhenTheWaitRunsOut) {
  test::TempDir dir;
  DestinationFolder folder(FromPath(dir.path()));
  const FolderLock first(folder, 1min);
  const auto started = std::chrono::steady_clock::now();
  try {
    const FolderLock second(folder, 300ms);
    ADD_FAILURE() << "no failure";
  } catch (const LockNotTaken& failure) {
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
#ifndef _WIN32
    ASSERT_TRUE(failure.holder());
    EXPECT_EQ(failure.holder()->process, getpid());
#endif
  }
}

#ifndef _WIN32
// A request to end the program, held while the lock is waited for, ends the wait at once: the
// program ends as the signal asks, not once the holder lets go or the wait runs out.
TEST(FolderLock, ARequestToEndStopsTheWait) {
  test::TempDir dir;
  DestinationFolder folder(FromPath(dir.path()));
  const FolderLock first(folder, 1min);
  const int status = test::InChild([&]() -> int {
    const HeldStopRequests held;
    kill(getpid(), SIGTERM);
    try {
      const FolderLock second(folder, 5s);
    } catch (const LockNotTaken&) {
      _exit(2);  // waited to the end, before the request could end the process
    }
    _exit(3);  // took the lock
  });
  EXPECT_EQ(status, -1);  // ended by the signal
}
#endif

TEST(FolderLock, MissingFolderIsAFailureNamingIt) {
  test::TempDir dir;
  const std::string missing = FromPath(dir.path() / "missing");
  try {
    DestinationFolder folder(missing);
    const FolderLock lock(folder, 1min);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(failure.details().find("'" + missing), std::string::npos) << failure.details();
  }
}

#ifndef _WIN32
// The lock is made, looked at and removed in the folder that was opened, never in whatever has
// its name later: a folder renamed away and another (or a link) put at its name meanwhile
// gets no lock file, and the one made is removed from the folder it is in.
TEST(FolderLock, StaysInTheFolderItWasGivenWhateverHasItsNameNow) {
  test::TempDir dir;
  const std::filesystem::path host = dir.path() / "host";
  const std::filesystem::path moved = dir.path() / "moved";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link put at its name" : "a folder put at its name");
    std::filesystem::create_directory(host);
    DestinationFolder folder(FromPath(host));
    std::filesystem::rename(host, moved);
    const std::filesystem::path other = dir.path() / "other";
    std::filesystem::create_directory(other);
    if (link) {
      std::filesystem::create_directory_symlink(other, host);
    } else {
      std::filesystem::create_directory(host);
    }
    {
      const FolderLock lock(folder, 1min);
      EXPECT_TRUE(std::filesystem::is_regular_file(moved / kLockFileName));
      EXPECT_FALSE(std::filesystem::exists(host / kLockFileName));
      EXPECT_FALSE(std::filesystem::exists(other / kLockFileName));
      // A file the other folder holds under the lock's name is not the lock's to remove.
      test::WriteFile(host / kLockFileName, "not the lock");
    }
    EXPECT_TRUE(std::filesystem::is_empty(moved));
    EXPECT_EQ(test::ReadFile(host / kLockFileName), "not the lock");
    std::filesystem::remove_all(host);
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(other);
  }
}
#endif

}  // namespace
}  // namespace ml
