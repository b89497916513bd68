// XML text converted to a staging column's type: what each type takes and what it refuses, and the parts
// of a date and time.
#include "staging/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using staging::ColumnType;
using staging::convert;

namespace {

// One row of the conversion table. The expected value is the text that convert must return, which
// is often not the input: "+7" becomes "7", "1,5" becomes "1.5", and "2014-06-30T13:52:45" becomes
// "2014-06-30". An empty optional means convert must refuse the text.
struct Case {
  ColumnType type;
  std::string text;
  std::optional<std::string> expected;  // nothing: does not convert
};

// The fixture has no state of its own. Each row of kCases is a separate test through
// INSTANTIATE_TEST_SUITE_P below, so a failing row does not hide the rows after it.
class ConversionTest : public ::testing::TestWithParam<Case> {};

// Both sides are optionals. The check fails when convert gives a different value, and it also
// fails when convert refuses a text it should take or takes a text it should refuse. The message
// names the type and quotes the text so the failing row can be found.
TEST_P(ConversionTest, ConvertsOrRefuses) {
  const Case& c = GetParam();
  EXPECT_EQ(convert(c.type, c.text), c.expected) << staging::typeName(c.type) << " from \"" << c.text << "\"";
}

// Bigint trims blanks at the ends, but " " and "1 000" are refused. Both ends of the signed 64-bit
// range are accepted, and one past either end is refused. Double takes a comma as the decimal mark
// ("1,5" gives "1.5"), and any text with a thousands group, "NaN", "inf", an overflow like "1e999"
// or hex is refused. Date keeps only the date of the ISO form or the dotted day-first form and
// checks month lengths and leap years: 2000-02-29 is accepted and 1900-02-29 is refused. Integer
// refuses 2147483648, one past the signed 32-bit maximum.
const Case kCases[] = {
    // text is stored unchanged, blanks and all
    {ColumnType::Text, "  a'b\"c;\\ DROP TABLE x; \n", "  a'b\"c;\\ DROP TABLE x; \n"},
    {ColumnType::Text, "", ""},
    // bigint
    {ColumnType::Bigint, "42", "42"},
    {ColumnType::Bigint, "-42", "-42"},
    {ColumnType::Bigint, "+7", "7"},
    {ColumnType::Bigint, "000123", "123"},
    {ColumnType::Bigint, " 15\t", "15"},
    {ColumnType::Bigint, "9223372036854775807", "9223372036854775807"},
    {ColumnType::Bigint, "-9223372036854775808", "-9223372036854775808"},
    {ColumnType::Bigint, "9223372036854775808", std::nullopt},
    {ColumnType::Bigint, "-9223372036854775809", std::nullopt},
    {ColumnType::Bigint, "", std::nullopt},
    {ColumnType::Bigint, " ", std::nullopt},
    {ColumnType::Bigint, "-", std::nullopt},
    {ColumnType::Bigint, "12a", std::nullopt},
    {ColumnType::Bigint, "1.0", std::nullopt},
    {ColumnType::Bigint, "1 000", std::nullopt},
    {ColumnType::Bigint, "\xd9\xa3", std::nullopt},  // a non-ASCII digit
    // double precision
    {ColumnType::Double, "1.5", "1.5"},
    {ColumnType::Double, "1,5", "1.5"},
    {ColumnType::Double, "-0.25", "-0.25"},
    {ColumnType::Double, "+3", "3"},
    {ColumnType::Double, ".5", "0.5"},
    {ColumnType::Double, "5.", "5"},
    {ColumnType::Double, "1e3", "1000"},
    {ColumnType::Double, "2.5E-2", "0.025"},
    {ColumnType::Double, " 4.75 ", "4.75"},
    {ColumnType::Double, "-0", "0"},
    {ColumnType::Double, "0.1", "0.1"},
    {ColumnType::Double, "1234567.891", "1234567.891"},
    {ColumnType::Double, "1.234,56", std::nullopt},
    {ColumnType::Double, "1,234.56", std::nullopt},
    {ColumnType::Double, "1 234,56", std::nullopt},
    {ColumnType::Double, "NaN", std::nullopt},
    {ColumnType::Double, "inf", std::nullopt},
    {ColumnType::Double, "1e999", std::nullopt},
    {ColumnType::Double, "1e", std::nullopt},
    {ColumnType::Double, ".", std::nullopt},
    {ColumnType::Double, "", std::nullopt},
    {ColumnType::Double, "12 lei", std::nullopt},
    {ColumnType::Double, "0x1A", std::nullopt},
    // date
    {ColumnType::Date, "2014-06-30", "2014-06-30"},
    {ColumnType::Date, "2014-06-30T13:52:45", "2014-06-30"},
    {ColumnType::Date, "2014-06-30T13:52:45.743", "2014-06-30"},
    {ColumnType::Date, "2014-06-30T13:52:45+03:00", "2014-06-30"},
    {ColumnType::Date, "2014-06-30T13:52:45Z", "2014-06-30"},
    {ColumnType::Date, "2014-06-30 13:52", "2014-06-30"},
    {ColumnType::Date, "2014-06-30Z", "2014-06-30"},
    {ColumnType::Date, "30.06.2014", "2014-06-30"},
    {ColumnType::Date, "30.06.2014 13:52:45", "2014-06-30"},
    {ColumnType::Date, "2016-02-29", "2016-02-29"},
    {ColumnType::Date, "2000-02-29", "2000-02-29"},
    {ColumnType::Date, "1900-02-29", std::nullopt},
    {ColumnType::Date, "2015-02-29", std::nullopt},
    {ColumnType::Date, "2014-13-01", std::nullopt},
    {ColumnType::Date, "2014-04-31", std::nullopt},
    {ColumnType::Date, "2014-00-10", std::nullopt},
    {ColumnType::Date, "0000-01-01", std::nullopt},
    {ColumnType::Date, "2014-6-30", std::nullopt},
    {ColumnType::Date, "06/30/2014", std::nullopt},
    {ColumnType::Date, "30.06.2014T13:52", std::nullopt},
    {ColumnType::Date, "2014-06-30T25:00", std::nullopt},
    {ColumnType::Date, "2014-06-30T13", std::nullopt},
    {ColumnType::Date, "2014-06-30 garbage", std::nullopt},
    {ColumnType::Date, "", std::nullopt},
    // integer positions
    {ColumnType::Integer, "3", "3"},
    {ColumnType::Integer, "2147483648", std::nullopt},
};

// No name generator is given, so each instance is named by its index in kCases, and a failure's
// message identifies the row.
INSTANTIATE_TEST_SUITE_P(ValueRules, ConversionTest, ::testing::ValuesIn(kCases));

// The parts of a date and time, and what the text held besides, for readers that want more than the date.
TEST(DateTime, PartsAndForms) {
  // Besides the six fields, three flags record what the text held. dayFirst is set for the dotted
  // day.month.year form, fraction for fractional seconds, and zone for an offset such as "+03:00".
  struct DateCase {
    const char* text;
    int parts[6];  // year, month, day, hour, minute, second
    bool dayFirst, fraction, zone;
  };
  // Parts the text leaves out read as zero: "2024-05-31" gives hour, minute and second 0. A
  // fraction is dropped from the second field, so "18:05:02.5" still gives second 2, with fraction
  // set.
  const DateCase cases[] = {
      {"2024-05-31", {2024, 5, 31, 0, 0, 0}, false, false, false},
      {"2024-05-31 18:05", {2024, 5, 31, 18, 5, 0}, false, false, false},
      {"2024-05-31T18:05:02", {2024, 5, 31, 18, 5, 2}, false, false, false},
      {"2024-05-31T18:05:02.5", {2024, 5, 31, 18, 5, 2}, false, true, false},
      {"2024-05-31T18:05:02+03:00", {2024, 5, 31, 18, 5, 2}, false, false, true},
      {"31.05.2024 23:59:59", {2024, 5, 31, 23, 59, 59}, true, false, false},
  };
  // ASSERT_TRUE ends the test at the first text that does not parse. Dereferencing t after a
  // failed parse would read an empty optional.
  for (const DateCase& c : cases) {
    const auto t = staging::parseDateTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    // The six fields are compared as one vector so a failure shows all of them side by side.
    EXPECT_EQ((std::vector<int>{t->year, t->month, t->day, t->hour, t->minute, t->second}),
              std::vector<int>(std::begin(c.parts), std::end(c.parts)))
        << c.text;
    EXPECT_EQ(t->dayFirst, c.dayFirst) << c.text;
    EXPECT_EQ(t->fraction, c.fraction) << c.text;
    EXPECT_EQ(t->zone, c.zone) << c.text;
  }
  // Blanks around the text are the value rule's to trim, not the reader's.
  EXPECT_EQ(staging::parseDateTime(" 2024-05-31"), std::nullopt);
  // parseDateTime refuses a blank at either end, while parseDate trims both ends before reading.
  // The same padded text therefore gives a date from parseDate.
  EXPECT_EQ(staging::parseDateTime("2024-05-31 "), std::nullopt);
  EXPECT_EQ(staging::parseDate(" 2024-05-31 "), "2024-05-31");
}

}  // namespace
