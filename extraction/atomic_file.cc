#include "extraction/atomic_file.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "platform/paths.h"

namespace ml {

namespace {

// A name no other writer uses, in the target's own folder so the rename stays on one volume.
std::string TemporaryName(const std::string& target) {
  static std::random_device seed;
  static std::mt19937_64 random(seed());
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
  return target + "." + digits + ".tmp";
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
