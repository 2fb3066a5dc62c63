// Free-form lines, edit-descriptor formats and the free-form reader.
#include <gtest/gtest.h>

#include <sstream>

#include "core/format_module.hpp"

namespace korv {
namespace {

struct EditCase {
  const char* format;
  FmtItems items;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EditCase; without it a failing case would be shown as raw bytes. No blank follows "of" because
// format_free starts a non-empty line with one itself.
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.format << " of" << format_free(c.items) << " gives \"" << c.expected << "\"";
}

class EditDescriptor : public ::testing::TestWithParam<EditCase> {};

// The comparison covers the whole record, blanks included, so a field that is right in value but
// off by one column fails.
TEST_P(EditDescriptor, LaysOutRecord) {
  const EditCase& c = GetParam();
  EXPECT_EQ(format_edit(c.format, c.items), c.expected) << "format " << c.format;
}

// The narrow widths show what gives way first. 0.5 with three decimals needs five characters as
// 0.500, so F4.3 drops the leading zero and gives .500; -1234.5678 needs eleven in E form, so
// E10.4 drops the zero and E9.4, with nothing left to drop, fills with asterisks. 1.0e-120 is
// 0.1000 times ten to the -119, and the three-digit exponent takes the place of the letter E.
// 0.99999 rounds up to 1.0000 and is shifted back to 0.1000E+01.
INSTANTIATE_TEST_SUITE_P(
    Golden, EditDescriptor,
    ::testing::Values(
        EditCase{"(A)", {"abc  "}, "abc  "},
        EditCase{"(a5)", {"ab"}, "   ab"},
        EditCase{"(A2)", {"abcdef"}, "ab"},
        EditCase{"(I5)", {42}, "   42"},
        EditCase{"(i5)", {-42}, "  -42"},
        EditCase{"(I3)", {1234}, "***"},
        EditCase{"(I3)", {-100}, "***"},
        EditCase{"(I5.3)", {7}, "  007"},
        EditCase{"(i3.3)", {5}, "005"},
        EditCase{"(F10.4)", {3.14159265}, "    3.1416"},
        EditCase{"(F10.4)", {-3.14159265}, "   -3.1416"},
        EditCase{"(f6.3)", {0.5}, " 0.500"},
        EditCase{"(F5.3)", {0.5}, "0.500"},
        EditCase{"(F4.3)", {0.5}, ".500"},
        EditCase{"(F5.3)", {-0.5}, "-.500"},
        EditCase{"(F6.2)", {12345.678}, "******"},
        EditCase{"(f16.10)", {-1.5}, "   -1.5000000000"},
        EditCase{"(E12.4)", {1234.5678}, "  0.1235E+04"},
        EditCase{"(E12.4)", {-1234.5678}, " -0.1235E+04"},
        EditCase{"(E11.4)", {-1234.5678}, "-0.1235E+04"},
        EditCase{"(E10.4)", {-1234.5678}, "-.1235E+04"},
        EditCase{"(E9.4)", {-1234.5678}, "*********"},
        EditCase{"(E12.4)", {0.0}, "  0.0000E+00"},
        EditCase{"(E12.4)", {1.0e-120}, "  0.1000-119"},
        EditCase{"(E16.8)", {0.000123456789}, "  0.12345679E-03"},
        EditCase{"(E12.4)", {0.99999}, "  0.1000E+01"},
        EditCase{"(E12.4E3)", {1.0e5}, " 0.1000E+006"},
        EditCase{"(L3)", {true}, "  T"},
        EditCase{"(l2)", {false}, " F"},
        EditCase{"(3X,A)", {"x"}, "   x"},
        EditCase{"(A,10X,A,22X)", {"a", "b"}, "a          b"},  // trailing nX writes nothing
        EditCase{"('a=',I2,' b=',I2)", {1, 2}, "a= 1 b= 2"},
        EditCase{"(\"it\"\"s\",I1)", {3}, "it\"s3"},
        EditCase{"(3I3)", {1, 2, 3}, "  1  2  3"},
        EditCase{"(2(I2,'|'))", {1, 2}, " 1| 2|"},
        EditCase{"(a,i5,3f16.10)", {"K-point # ", 1, 0.0, 0.5, -0.25},
                 "K-point #     1    0.0000000000    0.5000000000   -0.2500000000"},
        // The format stops at its first data descriptor without an item.
        EditCase{"(I3,' and ',I3,' end')", {1}, "  1 and "},
        // Items left over start a new record at the last top-level group.
        EditCase{"(I2)", {1, 2, 3}, " 1\n 2\n 3"},
        EditCase{"('v:',2(I2))", {1, 2, 3, 4}, "v: 1 2\n 3 4"},
        EditCase{"(I2/I2)", {1, 2}, " 1\n 2"},
        EditCase{"(10I2)", {1, 2, 3}, " 1 2 3"}));

TEST(FreeForm, TextIntegerAndReal) {
  // one blank, the text, one blank, 12-character integer, one blank, 25-character real
  const std::string s = free_str("ab", 7, 1.0);
  EXPECT_EQ(s, " ab            7    1.000000000000000     ");
  EXPECT_EQ(s.size(), 1u + 2 + 1 + 12 + 1 + 25);
}

// Only the first text gets the separating blank: the three blanks it carries itself become four,
// and the later texts follow with nothing between them.
TEST(FreeForm, AdjacentTextsAreJoined) {
  EXPECT_EQ(free_str("   Program Terminated on: ", "12/14/26", ",  at: ", "04:40"),
            "    Program Terminated on: 12/14/26,  at: 04:40");
}

TEST(FreeForm, EmptyWriteGivesEmptyLine) { EXPECT_EQ(format_free({}), ""); }

// A logical takes three columns, the separator and a field of two; an integer takes thirteen, the
// separator and a field of twelve.
TEST(FreeForm, LogicalsAndIntegers) {
  EXPECT_EQ(free_str(true, false), "  T  F");
  EXPECT_EQ(free_str(-12), "          -12");
}

struct RealCase {
  double v;
  const char* expected;
};

// The cases sit on both sides of the switch in notation: 0.1 and 1.0e15 are still written plainly,
// 0.05 and 1.0e16 with an exponent. The plain form ends in five blanks, the room that E+016 would
// take, so columns of mixed sizes stay aligned. The final 3 for 0.05 is the seventeenth digit of
// the nearest double.
TEST(FreeForm, RealsInGeneralForm) {
  const RealCase cases[] = {
      {0.0, "   0.0000000000000000     "},
      {0.1, "   0.1000000000000000     "},
      {-2.5, "   -2.500000000000000     "},
      {123456.789, "    123456.7890000000     "},
      {1.0e15, "    1000000000000000.     "},
      {1.0e16, "   1.0000000000000000E+016"},
      {0.05, "   5.0000000000000003E-002"},
      {-0.03125, "  -3.1250000000000000E-002"}, {1.0e-300, "   1.0000000000000000E-300"},
  };
  for (const RealCase& c : cases) {
    const std::string s = free_str(c.v);
    EXPECT_EQ(s, c.expected) << "value " << c.v;
    EXPECT_EQ(s.size(), 26u) << "value " << c.v;
  }
}

TEST(FreeForm, WrapsBeforeColumn80) {
  // 1 + 4 + 1 + 12 + 1 + 32 = 51; a joined 32-character text would reach 83
  const std::string p(32, 'p');
  const std::string m(32, 'm');
  const auto lines = format_free_lines(FmtItems{"   ", 1, p, m});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(16, ' ') + "1 " + p);
  // The second text would have been joined without a blank on the same line; moved to a new line
  // it is kept whole and gets that line's leading blank.
  EXPECT_EQ(lines[1], " " + m);
  for (const auto& l : lines) EXPECT_LE(l.size(), 79u);
}

TEST(FreeForm, ManyRealsWrap) {
  const auto lines = format_free_lines(FmtItems{1.0, 2.0, 3.0, 4.0});
  // three 26-character items reach 78, the fourth starts a new line
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 78u);
  EXPECT_EQ(lines[1], "    4.000000000000000     ");
}

// The record is 101 characters, past the usual limit of 79, yet it is neither split nor preceded
// by an empty line.
TEST(FreeForm, LongTextOnEmptyLineIsWhole) {
  const std::string t(100, 'x');
  const auto lines = format_free_lines(FmtItems{t});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " " + t);
}

// ---------------------------------------------------------------------------

TEST(FreeReader, SpansLinesAndDropsRestOfLastLine) {
  // The first read needs four values and so continues onto the second line, where it takes 3 and
  // 4; "extra words" is discarded, which lets the next read begin at 5.
  std::istringstream in("1 2\n3, 4 extra words\n5\n");
  FreeReader rd(in);
  int a = 0, b = 0, c = 0;
  double d = 0;
  ASSERT_EQ(rd(a, b, c, d), ReadStatus::ok);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(d, 4.0);
  int e = 0;
  ASSERT_EQ(rd(e), ReadStatus::ok);
  EXPECT_EQ(e, 5);
  // Running out of input before a value is reported apart from a malformed value, so callers can
  // loop until the end.
  EXPECT_EQ(rd(e), ReadStatus::end_of_file);
}

TEST(FreeReader, ExponentsRepeatsAndNulls) {
  std::istringstream in("1.5D2 2.0q-1 1.5-3 3*7 ,, 2*\t9\r\n");
  FreeReader rd(in);
  double x = 0, y = 0, z = 0;
  // The targets of null values start from distinct numbers, so an overwritten or shifted one shows
  // up.
  int r1 = 0, r2 = 0, r3 = 0, n1 = -1, n2 = -2, n3 = -3, last = 0;
  ASSERT_EQ(rd(x, y, z, r1, r2, r3, n1, n2, n3, last), ReadStatus::ok);
  EXPECT_DOUBLE_EQ(x, 150.0);
  EXPECT_DOUBLE_EQ(y, 0.2);
  EXPECT_DOUBLE_EQ(z, 1.5e-3);
  EXPECT_EQ(r1, 7);
  EXPECT_EQ(r3, 7);
  EXPECT_EQ(n1, -1);  // ",," is one null value
  EXPECT_EQ(n2, -2);  // "2*" two null values
  EXPECT_EQ(n3, -3);
  EXPECT_EQ(last, 9);
}

// The slash ends the read with status ok, so the last variable keeps 11 and the 5 is not assigned.
// Quotes keep the blank in 'a b', while the unquoted word ends at one.
TEST(FreeReader, ComplexLogicalTextAndSlash) {
  std::istringstream in("(1.0, -2.5) .TRUE. f 'a b' plain / 5\n");
  FreeReader rd(in);
  std::complex<double> c;
  bool t = false, f = true;
  std::string s1, s2;
  int untouched = 11;
  ASSERT_EQ(rd(c, t, f, s1, s2, untouched), ReadStatus::ok);
  EXPECT_EQ(c, std::complex<double>(1.0, -2.5));
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(s1, "a b");
  EXPECT_EQ(s2, "plain");
  EXPECT_EQ(untouched, 11);
}

// A real given for an integer is refused, not truncated to 1.
TEST(FreeReader, BadValuesAreErrors) {
  std::istringstream in("1.5\n");
  FreeReader rd(in);
  int i = 0;
  EXPECT_EQ(rd(i), ReadStatus::error);
  std::istringstream in2("abc\n");
  FreeReader rd2(in2);
  double d = 0;
  EXPECT_EQ(rd2(d), ReadStatus::error);
}

TEST(FreeParsers, IntegerRangeIsExact) {
  int v = 0;
  EXPECT_TRUE(parse_free_int("2147483647", v));
  EXPECT_EQ(v, 2147483647);
  EXPECT_TRUE(parse_free_int("-2147483648", v));
  // Written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(v, -2147483647 - 1);
  EXPECT_FALSE(parse_free_int("2147483648", v));
  EXPECT_FALSE(parse_free_int("-2147483649", v));
  EXPECT_FALSE(parse_free_int("99999999999999999999", v));
  EXPECT_FALSE(parse_free_int("", v));
  EXPECT_FALSE(parse_free_int("+", v));
}

TEST(FreeParsers, RealForms) {
  struct C {
    const char* s;
    bool ok;
    double v;
  };
  // A sign after the digits starts an exponent even without a letter, so 1.5-3 is 0.0015 and 1.5+2
  // is 150. An exponent without a mantissa or without digits is refused, as is 1e999, which
  // exceeds the range of a double.
  const C cases[] = {{"1", true, 1.0},         {".5", true, 0.5},     {"5.", true, 5.0},
                     {"-1.25E+2", true, -125}, {"2d3", true, 2000},   {"1.0Q1", true, 10.0},
                     {"1.5-3", true, 1.5e-3},  {"1.5+2", true, 150},  {"e5", false, 0},
                     {"1.0e", false, 0},       {"nan", false, 0},     {"1e999", false, 0},
                     {"1..2", false, 0},       {"  7.0 ", true, 7.0}};
  for (const C& c : cases) {
    double v = -99;
    EXPECT_EQ(parse_free_real(c.s, v), c.ok) << c.s;
    // The value is compared only on success; the zeros in the refused rows are just fillers.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.v) << c.s;
    }
  }
}

}  // namespace
}  // namespace korv
