#include "launcher/module_list.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <type_traits>

#include "platform/posix/descriptor.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::TempDir;

// A suffix has three characters, or the program does not compile.
static_assert(std::is_constructible_v<ModuleSuffix, const char (&)[4]>);
static_assert(!std::is_constructible_v<ModuleSuffix, const char (&)[3]>);
static_assert(!std::is_constructible_v<ModuleSuffix, const char (&)[5]>);

class ListFilesBySuffixTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { test::WriteFile(dir_ / name, "x"); }
  std::vector<std::string> Sorted(std::span<const ModuleSuffix> suffixes = kModuleSuffixes) {
    std::vector<std::string> names = ListFilesBySuffix(dir_.str() + "/", suffixes);
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

TEST_F(ListFilesBySuffixTest, ModuleSuffixRules) {
  for (const char* name : {"a.bbl", "readme.txt", "b.dct", "A.BBL", "b.Dct", "xbbl", "bbl",
                           ".hidden.cmt", "e.bbl.bak", "f.bb", "z.brp"}) {
    Touch(name);
  }
  Touch("d.dev");
  std::filesystem::permissions(dir_ / "d.dev", std::filesystem::perms::owner_read);
  std::filesystem::create_directory(dir_ / "g.brp");

  EXPECT_EQ(Sorted(), (std::vector<std::string>{".hidden.cmt", "a.bbl", "b.dct", "bbl", "d.dev",
                                                "xbbl", "z.brp"}));
}

TEST_F(ListFilesBySuffixTest, OtherSuffixLists) {
  for (const char* name : {"a.bbl", "b.dct", "ab", "xab", "note"}) Touch(name);
  std::filesystem::create_directory(dir_ / "sub");
  struct Row {
    std::vector<ModuleSuffix> suffixes;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {{}, {}},
      {{"bbl"}, {"a.bbl"}},
      {{"bbl", "dct"}, {"a.bbl", "b.dct"}},
      {{"bbl", "bbl"}, {"a.bbl"}},
      {{"xab"}, {"xab"}},  // a name shorter than the suffix is no match
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.expected));
    EXPECT_EQ(Sorted(row.suffixes), row.expected);
  }
}

// A link counts as what it leads to; one that leads nowhere is no folder.
TEST_F(ListFilesBySuffixTest, LinksCountAsWhatTheyLeadTo) {
  Touch("target.txt");
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_symlink(dir_ / "target.txt", dir_ / "to-file.bbl");
  std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "to-folder.bbl");
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling.bbl");

  EXPECT_EQ(Sorted(), (std::vector<std::string>{"dangling.bbl", "to-file.bbl"}));
}

// A pipe would keep the installer that opens it waiting for ever; sockets and devices are no
// module either.
TEST_F(ListFilesBySuffixTest, OnlyRegularFilesAreModules) {
  Touch("file.bbl");
  ASSERT_EQ(mkfifo((dir_ / "pipe.bbl").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir_ / "pipe.bbl", dir_ / "to-pipe.bbl");
  std::filesystem::create_symlink("/dev/null", dir_ / "device.bbl");
  posix::Descriptor listening(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "socket.bbl").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listening.Close();  // the name stays in the folder

  EXPECT_EQ(Sorted(), std::vector<std::string>{"file.bbl"});
}

TEST_F(ListFilesBySuffixTest, NothingListedGivesAnEmptyList) {
  EXPECT_EQ(Sorted(), std::vector<std::string>{});
  std::filesystem::create_directory(dir_ / "only-a-folder.bbl");
  EXPECT_EQ(Sorted(), std::vector<std::string>{});
  EXPECT_EQ(ListFilesBySuffix(dir_.str() + "/missing/", kModuleSuffixes),
            std::vector<std::string>{});
}

TEST_F(ListFilesBySuffixTest, MoreThan32767Modules) {
  const int count = 33000;
  for (int i = 0; i < count; ++i) {
    std::ofstream(dir_ / ("m" + std::to_string(i) + ".bbl"));
  }
  EXPECT_EQ(ListFilesBySuffix(dir_.str() + "/", kModuleSuffixes).size(),
            static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace ml
