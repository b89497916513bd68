// Documents that declare a Windows code page read as they do everywhere: through iconv where libxml2 has
// it (Linux), through the system's tables where it has not (Windows, xml/code_pages.cpp).
#include "util/code_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/xml.h"

namespace {

struct Declared {
  const char* encoding;
  std::string bytes;     // the element's text in that encoding
  std::string expected;  // as UTF-8
};

class CodePageDocument : public ::testing::TestWithParam<Declared> {};

TEST_P(CodePageDocument, ReadsAsUtf8) {
  const Declared& c = GetParam();
  xml::Document d;
  d.loadMemory(std::string("<?xml version='1.0' encoding='") + c.encoding + "'?><r><name>" + c.bytes + "</name></r>",
               "test.xml");
  EXPECT_EQ(d.documentElement().child("name").text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(WindowsCodePages, CodePageDocument,
                         ::testing::Values(
                             // What Romanian Windows software writes: ă î â ş ţ and their capitals (cedilla forms).
                             Declared{"windows-1250", "\xE3\xEE\xE2\xBA\xFE \xC3\xCE\xC2\xAA\xDE", "ăîâşţ ĂÎÂŞŢ"},
                             Declared{"WINDOWS-1250", "Bra\xBAov", "Braşov"}, Declared{"cp1250", "Ia\xBAi", "Iaşi"},
                             Declared{"windows-1252", "caf\xE9 \x80", "café €"},
                             Declared{"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
                             // Longer than libxml2 converts at a time: the text is decoded piece by piece.
                             Declared{"windows-1250", std::string(100000, '\xBA'), [] {
                                        std::string s;
                                        for (int i = 0; i < 100000; ++i) s += "ş";
                                        return s;
                                      }()}));

TEST(CodePageDocument, ByteTheCodePageLeavesUndefinedFailsTheDocument) {
  xml::Document d;
  // 0x98 stands for nothing in windows-1250.
  EXPECT_THROW(d.loadMemory("<?xml version='1.0' encoding='windows-1250'?><r>a\x98</r>", "test.xml"), xml::Error);
}

TEST(CodePageTable, SingleByteCodePagesOnly) {
  const auto table = util::singleByteCodePage(1250);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)[0x41], "A");
  EXPECT_EQ((*table)[0xBA], "ş");
  EXPECT_EQ((*table)[0x80], "€");
  EXPECT_EQ((*table)[0x98], "");
  // UTF-8 is not single-byte; 12345 is no code page.
  EXPECT_FALSE(util::singleByteCodePage(65001).has_value());
  EXPECT_FALSE(util::singleByteCodePage(12345).has_value());
}

}  // namespace
