// Fuzz target: changes of an archive payload-tool wrote (three entries, the middle one empty),
// each three bytes of the input an offset into the archive (two bytes, little-endian, taken
// modulo its length) and a mask to XOR the byte there with. Besides crashes it stops where the
// changed archive is not refused by the launcher's extraction and payload-tool check alike,
// writing nothing, nor extracted to exactly the files of the original.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/scratch_folder.h"
#include "tests/archive_damage.h"

namespace {

namespace fs = std::filesystem;

ml::test::ReferenceArchive reference;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An aligned image leaves no padding: every offset falls in the chain.
  const fs::path& scratch = ml::fuzz::ScratchFolder();
  reference = ml::test::WriteReferenceArchive(scratch, 4096, 200, scratch / "extracted");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string changed = reference.bytes;
  const std::size_t archive = changed.size() - reference.imageSize;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::size_t offset = reference.imageSize + (data[i] | data[i + 1] << 8) % archive;
    changed[offset] = static_cast<char>(changed[offset] ^ data[i + 2]);
  }
  const fs::path& scratch = ml::fuzz::ScratchFolder();
  ml::test::WriteBytes(scratch / "changed", changed);
  const ml::test::Judgement judgement =
      ml::test::Judge(reference, scratch / "changed", scratch / "dest");
  if (!judgement.broken.empty()) ml::fuzz::Broken(judgement.broken);
  return 0;
}
