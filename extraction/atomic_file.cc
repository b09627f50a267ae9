#include "extraction/atomic_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/paths.h"

namespace ml {

namespace {

// The longest file name the common file systems take: 255 bytes (255 UTF-16 units on
// Windows, which a name of 255 UTF-8 bytes never exceeds).
constexpr std::size_t kLongestFileName = 255;

// A name no other writer uses, in the target's own folder so the rename stays on one volume.
// It keeps as much of the target's name as fits beside its suffix, so a target whose name
// is as long as allowed can still be written.
std::string TemporaryName(const std::string& target) {
  static std::random_device seed;
  static std::mt19937_64 random(seed());
  char suffix[22];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  const auto separator = std::find_if(target.rbegin(), target.rend(), IsSeparator);
  const auto nameStart = static_cast<std::string::size_type>(target.rend() - separator);
  std::string::size_type keep = target.size() - nameStart;
  if (keep + sizeof suffix - 1 > kLongestFileName) {
    keep = kLongestFileName - (sizeof suffix - 1);
    const auto continues = [&](std::string::size_type at) {
      return (static_cast<unsigned char>(target[at]) & 0xC0) == 0x80;
    };
    while (keep > 0 && continues(nameStart + keep)) --keep;  // whole UTF-8 characters only
  }
  std::string temporary = target.substr(0, nameStart + keep);
  temporary.append(suffix);
  return temporary;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& target)
    : target_(target), out_(OutputFile::CreateNew(TemporaryName(target))) {}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  std::error_code ignored;
  std::filesystem::remove(ToPath(out_.path()), ignored);
}

void AtomicFile::Commit() {
  out_.Close();
  ReplaceFile(out_.path(), target_);
  committed_ = true;
}

}  // namespace ml
