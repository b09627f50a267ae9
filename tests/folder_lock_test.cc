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

namespace ml {
namespace {

TEST(FolderLock, ASecondHolderWaitsAndNothingIsLeft) {
  test::TempDir dir;
  const std::string folder = FromPath(dir.path());
  std::atomic<bool> released{false};
  std::atomic<bool> tookItEarly{false};
  std::optional<FolderLock> first;
  first.emplace(folder);
  std::thread second([&] {
    const FolderLock lock(folder);
    tookItEarly = !released;
  });
  // Time for a lock that does not hold to let the second one in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  released = true;
  first.reset();
  second.join();
  EXPECT_FALSE(tookItEarly);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FolderLock, MissingFolderIsAFailureNamingIt) {
  test::TempDir dir;
  const std::string missing = FromPath(dir.path() / "missing");
  try {
    const FolderLock lock(missing);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.details().rfind("lock '" + missing + "': ", 0), 0u) << failure.details();
  }
}

}  // namespace
}  // namespace ml
