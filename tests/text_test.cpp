// Text as the program shows it and stores it: UTF-8 checks, escaped renderings, indented messages, counts
// in Romanian, folder paths and what the system says of an errno.
#include "util/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <utility>

#include "util/expected.h"
#include "util/system_paths.h"

namespace {

struct Utf8Case {
  std::string text;
  bool valid;
  std::string escaped;    // escapedUtf8
  std::string printable;  // printable, one line
};

// A case is shown by its text, escaped.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << '"' << util::escapedUtf8(c.text) << '"'; }

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidityAndRenderings) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(util::validUtf8(c.text), c.valid);
  EXPECT_EQ(util::escapedUtf8(c.text), c.escaped);
  EXPECT_EQ(util::printable(c.text), c.printable);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Utf8,
    ::testing::Values(Utf8Case{"plain.xml", true, "plain.xml", "plain.xml"}, Utf8Case{"", true, "", ""},
                      // Romanian letters and a four-byte character are text.
                      Utf8Case{"\xc8\x98"
                               "a\xc8\x9b\xf0\x9f\x98\x80",
                               true,
                               "\xc8\x98"
                               "a\xc8\x9b\xf0\x9f\x98\x80",
                               "\xc8\x98"
                               "a\xc8\x9b\xf0\x9f\x98\x80"},
                      // A backslash is doubled where \xNN may stand, so that the rendering stays unambiguous.
                      Utf8Case{"a\\b", true, "a\\\\b", "a\\b"}, Utf8Case{"bad\xff", false, "bad\\xFF", "bad\\xFF"},
                      Utf8Case{std::string("nul\0x", 5), false, "nul\\x00x", "nul\\x00x"},
                      // Overlong forms, surrogates, code points past U+10FFFF and cut sequences are not UTF-8.
                      Utf8Case{"\xc0\xaf", false, "\\xC0\\xAF", "\\xC0\\xAF"},
                      Utf8Case{"\xe0\x80\xaf", false, "\\xE0\\x80\\xAF", "\\xE0\\x80\\xAF"},
                      Utf8Case{"\xed\xa0\x80", false, "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
                      Utf8Case{"\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
                      Utf8Case{"cut\xe2\x80", false, "cut\\xE2\\x80", "cut\\xE2\\x80"},
                      // Control characters are UTF-8, but never reach a terminal as they are: C0, DEL and C1.
                      Utf8Case{"a\x1b[2Jb", true, "a\x1b[2Jb", "a\\x1B[2Jb"},
                      Utf8Case{"tab\there\nline\x7f", true, "tab\there\nline\x7f", "tab\\x09here\\x0Aline\\x7F"},
                      Utf8Case{"c1\xc2\x9b"
                               "x\xc2\xa0",
                               true,
                               "c1\xc2\x9b"
                               "x\xc2\xa0",
                               "c1\\xC2\\x9Bx\xc2\xa0"}));

TEST(Printable, MessagesOfSeveralLinesKeepTheirLayout) {
  EXPECT_EQ(util::printable("a\tb\nc\rd\x1b", true), "a\tb\nc\\x0Dd\\x1B");
}

TEST(Indented, EveryLineIndentedAndMadePrintable) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"one line", "    one line\n"},
      {"", "    \n"},
      {"first\nsecond", "    first\n    second\n"},
      {"ends with a break\n", "    ends with a break\n    \n"},
      {"a\tb\n\x1b[31mred", "    a\tb\n    \\x1B[31mred\n"},
      {"bad \xff byte", "    bad \\xFF byte\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::indented(c.text, "    "), c.expected) << c.text;
}

// RFC 4180 quoting, and no cell that a spreadsheet would run as a formula.
TEST(CsvField, QuotedWhereNeededAndNeverAFormula) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"plain.xml", "plain.xml"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+1+1", "\"'+1+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      // Only the first character makes a formula.
      {"a=b", "a=b"},
      {"SC Alfa-Beta SRL", "SC Alfa-Beta SRL"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::csvField(c.text), c.expected) << c.text;
}

// A value quoted in a message: whole when short, else cut after its first characters (never inside one)
// with its length said.
TEST(QuotedValue, CutAfterItsFirstCharactersWithItsLength) {
  struct Case {
    std::string text;
    std::size_t characters;
    std::string expected;
  };
  const Case cases[] = {
      {"31.06.2014", 200, "\"31.06.2014\""},
      {"", 200, "\"\""},
      {"abcde", 5, "\"abcde\""},
      {"abcdef", 5, "\"abcde...\" (6 caractere)"},
      {std::string(10485760, 'x'), 3, "\"xxx...\" (10485760 de caractere)"},
      // Two-byte letters count once and are never split.
      {"\xc8\x98\xc8\x98\xc8\x98", 2, "\"\xc8\x98\xc8\x98...\" (3 caractere)"},
      // A byte that is no UTF-8 counts as one character.
      {"\xff\xfe\xfd", 1, "\"\xff...\" (3 caractere)"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::quotedValue(c.text, c.characters), c.expected) << c.expected;
  EXPECT_EQ(util::quotedValue(std::string(1000, 'a')).size(),
            util::kQuotedCharacters + std::string("\"...\" (1000 de caractere)").size());
}

TEST(WithSlash, AddsTheSlashOnlyWhereItIsMissing) {
  const std::string separator(1, util::kPathSeparator);  // '\' on Windows, which takes '/' as well
  EXPECT_EQ(util::withSlash("/srv/zek"), "/srv/zek" + separator);
  EXPECT_EQ(util::withSlash("/srv/zek/"), "/srv/zek/");
  EXPECT_EQ(util::withSlash("/"), "/");
  EXPECT_EQ(util::withSlash(""), separator);
  // A backslash ends a folder's path on Windows only.
  EXPECT_EQ(util::withSlash("D:\\ZEK\\"), util::isPathSeparator('\\') ? "D:\\ZEK\\" : "D:\\ZEK\\/");
}

TEST(Counted, RomanianPluralsWithDe) {
  struct Case {
    std::uint64_t n;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0 fisiere"},      {1, "1 fisier"},         {2, "2 fisiere"},          {19, "19 fisiere"},
      {20, "20 de fisiere"}, {99, "99 de fisiere"},   {100, "100 de fisiere"},   {101, "101 fisiere"},
      {119, "119 fisiere"},  {120, "120 de fisiere"}, {1000, "1000 de fisiere"}, {1001, "1001 fisiere"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::counted(c.n, "fisier", "fisiere"), c.expected) << c.n;
}

}  // namespace

// What the system says of an errno reads the same on every platform, the errnos that Windows' C library
// does not know (ELOOP from a reparse point) included.
TEST(ErrorText, TheSameWordsOnEveryPlatform) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory"},        {EACCES, "Permission denied"},
      {ELOOP, "Too many levels of symbolic links"}, {EOVERFLOW, "Value too large for defined data type"},
      {ENOTSUP, "Operation not supported"},
  };
  for (const auto& [errnum, text] : cases) EXPECT_EQ(util::errorText(errnum), text) << errnum;
  EXPECT_EQ(util::systemFailure(ELOOP, "a.xml").message, "a.xml: Too many levels of symbolic links");
}
