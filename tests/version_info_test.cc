#include "platform/version_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ml {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutWord(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Pad(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// One node as the resource compiler lays it out; valueLength counts UTF-16 units for text.
Bytes Node(const std::u16string& key, bool text, const Bytes& value,
           const std::vector<Bytes>& children = {}) {
  Bytes out(6, 0);
  for (char16_t c : key) PutWord(out, c);
  PutWord(out, 0);
  Pad(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    Pad(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  const std::size_t valueLength = text ? value.size() / 2 : value.size();
  out[2] = static_cast<std::uint8_t>(valueLength);
  out[3] = static_cast<std::uint8_t>(valueLength >> 8);
  out[4] = text ? 1 : 0;
  return out;
}

Bytes Text(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) PutWord(out, c);
  PutWord(out, 0);
  return out;
}

Bytes String(const std::u16string& key, const std::u16string& value) {
  return Node(key, true, Text(value));
}

// A block shaped like the one the build puts into every program.
Bytes VersionBlock(const std::u16string& productName) {
  const Bytes fixedFileInfo(52, 0xAB);
  return Node(u"VS_VERSION_INFO", false, fixedFileInfo,
              {Node(u"StringFileInfo", true, {},
                    {Node(u"040904B0", true, {},
                          {String(u"CompanyName", u"x"), String(u"ProductName", productName),
                           String(u"FileVersion", u"1.0.0")})}),
               Node(u"VarFileInfo", true, {}, {Node(u"Translation", false, {9, 4, 0xB0, 4})})});
}

std::string Read(const Bytes& block, std::u16string_view name) {
  return VersionInfoString(block.data(), block.size(), name);
}

TEST(VersionInfo, FindsStringsOfTheStringTable) {
  const Bytes block = VersionBlock(u"Module Launcher \u00e9\u6a21");
  EXPECT_EQ(Read(block, u"ProductName"), "Module Launcher \xc3\xa9\xe6\xa8\xa1");
  EXPECT_EQ(Read(block, u"FileVersion"), "1.0.0");
  EXPECT_EQ(Read(block, u"LegalCopyright"), "");
  EXPECT_EQ(Read(block, u"Translation"), "");  // a VarFileInfo value is no string
}

TEST(VersionInfo, OtherBlocksHoldNoStrings) {
  Bytes block = VersionBlock(u"Module Launcher");
  block[6] = 'W';  // the root key is no longer VS_VERSION_INFO
  EXPECT_EQ(Read(block, u"ProductName"), "");
  EXPECT_EQ(Read({}, u"ProductName"), "");
}

TEST(VersionInfo, ADamagedBlockNeverReadsOutsideIt) {
  const Bytes whole = VersionBlock(u"Module Launcher");
  // Cut short anywhere, with the lengths still claiming the whole block.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(Read(cut, u"ProductName"), "");
  }
  // Any single length word made larger than the block, or zero.
  for (std::size_t at = 0; at + 1 < whole.size(); at += 2) {
    for (std::uint8_t high : {std::uint8_t{0xFF}, std::uint8_t{0}}) {
      Bytes damaged = whole;
      damaged[at + 1] = high;
      damaged[at] = 0;
      Read(damaged, u"ProductName");  // must not crash or read outside (ASan watches)
    }
  }
}

}  // namespace
}  // namespace ml
