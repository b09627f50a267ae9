/*
 * Tests the text helpers: WTF-8 conversion to and from UTF-16, Escaped and Concat. The table tests
 * pin exact outputs. UTF-16 to WTF-8 and back must give the input again, lone surrogates included.
 * Malformed UTF-8 must turn into replacement characters. Escaped must show controls as visible
 * escapes, with LineBreaks choosing whether \n and \r stay. The last test runs Escaped over every
 * one- and two-byte text, every code point and random bytes, and checks that its output decodes
 * cleanly, holds nothing that acts on a reader and does not change when escaped again.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ml {
namespace {

// Each row is checked in both directions, so a lone surrogate must come out as its own three-byte
// form (0xD800 as ED A0 80) and not as a replacement character.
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
      {"lone high surrogate", std::u16string(u"a") + char16_t{0xD800} + u"b",
       "a\xed\xa0\x80"
       "b"},
      {"lone low surrogate at the end", std::u16string(u"a") + char16_t{0xDFFF}, "a\xed\xbf\xbf"},
      {"low before high is two lone ones", std::u16string{char16_t{0xDC00}, char16_t{0xD800}},
       "\xed\xb0\x80\xed\xa0\x80"},
      {"NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Utf16ToWtf8(std::u16string_view(row.utf16)), row.wtf8);
    // Wtf8ToUtf16 takes the code unit type as a template argument; char16_t makes the result
    // comparable with the row's u16string.
    EXPECT_EQ(Wtf8ToUtf16<char16_t>(row.wtf8), row.utf16);
  }
}

// Unlike the round trip, these rows expect each byte of a bad or cut sequence to become its own
// U+FFFD, so "a\xe6\xa8" gives one 'a' and two replacements.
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

TEST(Escaped, WhatCouldActOnTheReaderBecomesVisibleEscapes) {
  struct Row {
    const char* what;
    std::string text;
    std::string escaped;              // each line break too
    const char* keptLines = nullptr;  // with a message's own line breaks kept, when it differs
  };
  const Row rows[] = {
      {"plain", "a.bbl", "a.bbl"},
      {"other scripts, a backslash path", "caf\xc3\xa9 \xe6\xa8\xa1 \xf0\x9f\x98\x80 C:\\x1b",
       "caf\xc3\xa9 \xe6\xa8\xa1 \xf0\x9f\x98\x80 C:\\x1b"},
      {"terminal title, clear screen, colour", "\x1b]2;TITLE\a\x1b[2J\x1b[31mred.bbl",
       "\\x1b]2;TITLE\\x07\\x1b[2J\\x1b[31mred.bbl"},
      {"line breaks and a tab", "new\nline\r\tx", "new\\nline\\r\\tx", "new\nline\r\\tx"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 as UTF-8",
       "\xc2\x9b"
       "1m \xc2\x85",
       "\\u009b1m \\u0085"},
      {"C1 as a byte",
       "\x9b"
       "1m",
       "\\x9b1m"},
      {"bidi overrides and isolates",
       "\xe2\x80\xae"
       "cba \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\xaa",
       "\\u202ecba \\u2066x\\u2069 \\u202a"},
      {"bidi marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"neighbours of the bidi controls stay", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0",
       "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0"},
      {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
      {"cut short", "a\xe6\xa8", "a\\xe6\\xa8"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate carried from a Windows name", "a\xed\xa0\x80", "a\\ud800"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Escaped(row.text), row.escaped);
    // Rows without keptLines expect the same text in both modes; only \n and \r differ, and the
    // tab stays escaped.
    EXPECT_EQ(Escaped(row.text, LineBreaks::kKept), row.keptLines ? row.keptLines : row.escaped);
  }
}

TEST(Concat, JoinsThePiecesAsTheyAre) {
  const std::string zeros("a\0b", 3);
  const std::string longer(100, 'x');
  // The string_view of "yz" with length 1 adds only 'y', and zeros keeps its NUL, so Concat must
  // copy each piece by its length.
  EXPECT_EQ(Concat({}), "");
  EXPECT_EQ(Concat({"", "", ""}), "");
  EXPECT_EQ(Concat({"'", zeros, "'"}), "'" + zeros + "'");
  EXPECT_EQ(Concat({longer, "", longer, std::string_view("yz", 1)}), longer + longer + "y");
}

// Over every text of one or two bytes, every character, and random bytes: what comes out is
// well-formed UTF-8 in which nothing acts on a terminal or on the order of the text, only the
// line breaks asked to stay are there, and escaping it again changes nothing.
TEST(Escaped, NothingThatActsOnTheReaderSurvivesAnyInput) {
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Each code point sits between "a" and "b", so an escape that swallowed or changed a neighbour
  // would show.
  for (char32_t c = 0; c < 0x110000; ++c) {
    std::string text = "a";
    AppendUtf8(text, c);
    texts.push_back(text + "b");
  }
  // A fixed seed makes a failing random text the same on every run; lengths run from 0 to 23
  // bytes.
  std::mt19937 random(27);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 24, '\0');
    for (char& byte : text) byte = static_cast<char>(random());
    texts.push_back(text);
  }
  // Code points that must never appear decoded in the output: C0 controls, DEL and C1, surrogates,
  // and the bidi and separator characters named in the table rows.
  const auto acts = [](char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x61c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
           (c >= 0xd800 && c < 0xe000);
  };
  for (const std::string& text : texts) {
    for (const LineBreaks lineBreaks : {LineBreaks::kEscaped, LineBreaks::kKept}) {
      const std::string shown = Escaped(text, lineBreaks);
      std::size_t at = 0;
      std::size_t breaks = 0;
      while (at < shown.size()) {
        char32_t c = 0;
        // A length of zero means the bytes did not decode, so malformed output fails here.
        const std::size_t length = DecodeUtf8(shown, at, c);
        ASSERT_NE(length, 0u) << testing::PrintToString(text);
        at += length;
        // Line breaks are below 0x20 and would fail acts, so they are counted instead, and they
        // may only appear when kKept was asked for.
        if (c == '\n' || c == '\r') {
          ++breaks;
          ASSERT_EQ(lineBreaks, LineBreaks::kKept);
        } else {
          ASSERT_FALSE(acts(c)) << testing::PrintToString(text);
        }
      }
      if (lineBreaks == LineBreaks::kKept) {
        std::size_t asked = 0;
        // Counts the raw \n and \r bytes of the input; with kKept each must appear exactly once in
        // the output, neither dropped nor doubled.
        for (const char byte : text) asked += byte == '\n' || byte == '\r';
        ASSERT_EQ(breaks, asked) << testing::PrintToString(text);
      }
      // The escapes are printable ASCII, so a second pass must change nothing; ShowsNothingRaw in
      // test_util.h relies on this.
      ASSERT_EQ(Escaped(shown, lineBreaks), shown) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace ml
