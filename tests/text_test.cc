#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

TEST(Wtf8, Utf16RoundTripsExactly) {
  struct Row {
    const char* what;
    std::u16string utf16;
    std::string wtf8;
  };
  const Row rows[] = {
      {"empty", u"", ""},
      {"ASCII", u"a.bbl", "a.bbl"},
      {"two and three bytes", u"caf\u00e9 \u6a21", "caf\xc3\xa9 \xe6\xa8\xa1"},
      {"a pair is one character", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", std::u16string(u"a") + char16_t{0xD800} + u"b", "a\xed\xa0\x80" "b"},
      {"lone low surrogate at the end", std::u16string(u"a") + char16_t{0xDFFF}, "a\xed\xbf\xbf"},
      {"low before high is two lone ones", std::u16string{char16_t{0xDC00}, char16_t{0xD800}},
       "\xed\xb0\x80\xed\xa0\x80"},
      {"NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Utf16ToWtf8(std::u16string_view(row.utf16)), row.wtf8);
    EXPECT_EQ(Wtf8ToUtf16<char16_t>(row.wtf8), row.utf16);
  }
}

TEST(Wtf8, BytesThatAreNotASequenceBecomeReplacementCharacters) {
  struct Row {
    const char* what;
    std::string bytes;
    std::u16string utf16;
  };
  const Row rows[] = {
      {"Latin-1 byte", "caf\xe9", u"caf\uFFFD"},
      {"cut short at the end", "a\xe6\xa8", u"a\uFFFD\uFFFD"},
      {"overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"continuation alone", "\x80x", u"\uFFFDx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Wtf8ToUtf16<char16_t>(row.bytes), row.utf16);
  }
}

}  // namespace
}  // namespace ml
