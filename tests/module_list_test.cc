#include "launcher/module_list.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Over the product's own list: a file is listed when its name ends in a suffix as written,
// dot or not, hidden or unreadable; not in another letter case, with more behind it, with
// only part of it, nor as a folder.
TEST_F(ListFilesBySuffixTest, ModuleSuffixRules) {
  Touch("readme.txt");
  std::vector<std::string> expected;
  for (const ModuleSuffix& suffix : kModuleSuffixes) {
    const std::string text(suffix.text());
    for (const std::string& name : {"m." + text, "x" + text, text, ".hidden." + text}) {
      Touch(name);
      expected.push_back(name);
    }
    std::filesystem::permissions(dir_ / ("m." + text), std::filesystem::perms::owner_read);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != text) Touch("m." + upper);
    Touch("m." + text + "~");
    Touch("m." + text.substr(1));
    std::filesystem::create_directory(dir_ / ("folder." + text));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Sorted(), expected);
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
