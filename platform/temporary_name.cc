// Temporary names beside the files they stand in for.
#include "platform/digits.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/text.h"

namespace ml {

namespace {

// The longest file name the common file systems take: 255 bytes (255 UTF-16 units on
// Windows, which a name of 255 UTF-8 bytes never exceeds).
constexpr std::size_t kLongestFileName = 255;

}  // namespace

// As much of the target's name is kept as fits beside the suffix, so a target whose name is as
// long as allowed can still be written.
std::string TemporaryName(const std::string& target) {
  const std::string suffix = Concat({".", Hex64(RandomNumber()), ".tmp"});
  const std::string::size_type nameStart = FileNameStart(target);
  std::string::size_type keep = target.size() - nameStart;
  if (keep + suffix.size() > kLongestFileName) {
    keep = kLongestFileName - suffix.size();
    const auto continues = [&](std::string::size_type at) {
      return (static_cast<unsigned char>(target[at]) & 0xC0) == 0x80;
    };
    while (keep > 0 && continues(nameStart + keep)) --keep;  // whole UTF-8 characters only
  }
  std::string temporary = target.substr(0, nameStart + keep);
  temporary.append(suffix);
  return temporary;
}

}  // namespace ml
