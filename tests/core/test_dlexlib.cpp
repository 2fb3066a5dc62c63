// Tests of the string library: lengths, words, blank removal, splitting, search and replacement,
// item syntax checks and item counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dlexlib.hpp"
#include "core/io_module.hpp"
#include "scratch_dir.hpp"

namespace korv {
namespace {

TEST(Dlexlib, LengthWordsAndCase) {
  EXPECT_EQ(length(""), 0);
  EXPECT_EQ(length("     "), 0);
  EXPECT_EQ(length("ab   "), 2);
  EXPECT_EQ(length(" a\t"), 2);
  EXPECT_EQ(length(std::string(20000, ' ') + "x" + std::string(20000, ' ')), 20001);

  EXPECT_EQ(nwords(""), 0);
  EXPECT_EQ(nwords("  a bb\tc "), 3);

  std::string s = "aB1_z ";
  upper(s);
  EXPECT_EQ(s, "AB1_Z ");
  lower(s);
  EXPECT_EQ(s, "ab1_z ");
}

struct StripCase {
  std::string in;
  char mode;
  std::string out;
  int new_length;
};

TEST(Dlexlib, StripModes) {
  const std::string t = "  a  b ";
  const StripCase cases[] = {
      {t, 'B', "a b", 3},       {t, 'A', "ab", 2},
      {t, 'L', "a  b", 4},      {t, 'I', "  ab", 4},
      {t, 'S', "  a b", 5},     {t, 'x', "", 0},
      {t, 'b', "", 0},          {"    ", 'A', "", 0},
      {"", 'L', "", 0},         {"a\t \tb", 'B', "a b", 3},
      {"\ta\tb", 'A', "ab", 2},
  };
  for (const StripCase& c : cases) {
    std::string s = c.in;
    const int n = strip(s, c.mode);
    EXPECT_EQ(s, c.out) << "mode " << c.mode << " of '" << c.in << "'";
    EXPECT_EQ(n, c.new_length) << "mode " << c.mode << " of '" << c.in << "'";
  }
}

TEST(Dlexlib, SubwrdSelectsWordRanges) {
  EXPECT_EQ(subwrd("a b c", 2, 5), "b c");
  EXPECT_EQ(subwrd("a b c", 4, 1), "");
  EXPECT_EQ(subwrd("a  b c", 1, 2), "a  b");
  EXPECT_EQ(subwrd("a b c", 2, 0), "");
  EXPECT_EQ(subwrd("a b c", 0, 1), "");
  EXPECT_EQ(subwrd(" POS  myfile ", 2, 1), "myfile");
}

struct ParseCase {
  std::string in;
  std::string delimiter;
  int trim;
  std::string before;
  std::string after;
};

TEST(Dlexlib, ParseSplitsAtFirstDelimiter) {
  const ParseCase cases[] = {
      {"key = value", "=", 0, "key ", " value"},
      {"=abc", "=", 0, "", "abc"},
      {"=", "=", 0, "", ""},
      {"abc=", "=", 0, "abc", ""},
      {"abc", "=", 0, "abc", ""},
      {"a=b=c", "=", 0, "a", "b=c"},
      {"a= b", "= ", 0, "a", "b"},
      {"a=b", "= ", 0, "a=b", ""},  // the full delimiter "= " does not occur
      {"a=b", "= ", -1, "a", "b"},  // without its trailing blank it does
  };
  for (const ParseCase& c : cases) {
    std::string before = "junk", after = "junk";
    parse(c.in, before, after, c.delimiter, c.trim);
    EXPECT_EQ(before, c.before) << "'" << c.in << "' at '" << c.delimiter << "'";
    EXPECT_EQ(after, c.after) << "'" << c.in << "' at '" << c.delimiter << "'";
  }
}

TEST(Dlexlib, NoccurAndIndexnCountNonOverlapping) {
  EXPECT_EQ(noccur("a*b*", "*", 0), 2);
  // An occurrence in the last position after an earlier one is counted too.
  EXPECT_EQ(noccur("a**", "*", 0), 2);
  EXPECT_EQ(noccur("aaaa", "aa", 0), 2);
  EXPECT_EQ(noccur("aaa", "aa", 0), 1);
  EXPECT_EQ(noccur("a*b", "* ", 0), 0);
  EXPECT_EQ(noccur("a*b", "* ", -1), 1);
  EXPECT_EQ(noccur("a b", "   ", -1), 1);  // an all-blank sub keeps one blank
  EXPECT_EQ(noccur("", "*", 0), 0);

  EXPECT_EQ(indexn("a*b*c", "*", 1), 2);
  EXPECT_EQ(indexn("a*b*c", "*", 2), 4);
  EXPECT_EQ(indexn("a*b*c", "*", 3), 0);
  EXPECT_EQ(indexn("a**", "*", 2), 3);
  EXPECT_EQ(indexn("a*b*c", "* ", 1), 0);
  EXPECT_EQ(indexn("a*b*c", "* ", -2), 4);
}

struct ReplacCase {
  std::string in;
  std::string old_text;
  std::string new_text;
  int mode_in;
  int which;
  std::string out;
  int mode_out;
};

TEST(Dlexlib, ReplacInMemory) {
  const ReplacCase cases[] = {
      {"a\\=b", "\\=", "=", 0, 0, "a=b", 3},
      {"x\\!\\!", "\\!", "!", 0, 0, "x!!", 3},  // the last occurrence too
      {"a-a-a", "-", "+", 0, 0, "a+a+a", 5},
      {"a-a-a", "-", "+", 0, 2, "a-a+a", 5},
      {"a-a-a", "-", "+", 0, -1, "a+a-a", 5},
      {"a-a-a", "-", "+", 0, -9, "a+a+a", 5},
      {"a-a-a", "-", "+", 0, 3, "a-a-a", 5},  // fewer occurrences than asked: nothing
      {"a--b", "-", "", 0, 0, "ab", 2},
      {"aXa", "a", "aa", 1, 0, "aaXaa", 5},  // inserted text is not replaced again
      {"a.b", ".", "::", 1, 0, "a::b", 4},
      {"a.b", ".", ":  ", 1, 0, "a:  b", 5},  // mode > 0: full size of the new text
      {"a.b", ".", ":  ", 0, 0, "a:b", 3},    // mode 0: new text without trailing blanks
      {"a. b", ". ", ":", -1, 0, "a: b", 4},  // mode < 0: old text without trailing blanks
      {"abc", "x", "y", 0, 0, "abc", 3},
      {"   ", "x", "y", 0, 0, "   ", 0},
  };
  for (const ReplacCase& c : cases) {
    std::string s = c.in;
    int mode = c.mode_in;
    replac(s, c.old_text, c.new_text, mode, c.which);
    EXPECT_EQ(s, c.out) << "'" << c.in << "' which " << c.which;
    EXPECT_EQ(mode, c.mode_out) << "'" << c.in << "' which " << c.which;
  }
  std::string s = "abc";
  int mode = 7;
  replac(s, "", "x", mode, 0);  // empty old text: nothing happens
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(mode, 7);
}

struct CheckCase {
  char type;  // 'i' chkint, 'f' chkflt, 'e' chkedq with E, 'd' chkedq with D, or a chktyp type
  std::string item;
  char flag;
  std::string format;  // checked when not "-"
};

TEST(Dlexlib, ItemSyntaxChecks) {
  const CheckCase cases[] = {
      // integers
      {'i', "-12", 'Y', "I3"},
      {'i', "+7", 'Y', "I2"},
      {'i', " 4 2", 'Y', "I2"},
      {'i', "2147483647", 'Y', "I10"},
      {'i', "-2147483648", 'Y', "I11"},
      {'i', "2147483648", 'N', "-"},  // just outside the 32-bit range
      {'i', "-2147483649", 'N', "-"},
      {'i', "3000000000", 'N', "-"},
      {'i', "5.", 'F', "-"},
      {'i', "1.5", 'N', "-"},
      {'i', "5E0", 'E', "-"},
      {'i', "5.E0", 'E', "-"},
      {'i', "5.0E0", 'U', "-"},
      {'i', "1.5E1", 'U', "-"},
      {'i', "1.5E0", 'N', "-"},
      {'i', "+", 'N', "-"},
      {'i', "", 'N', "-"},
      {'i', "1x", 'N', "-"},
      // reals
      {'f', "1.5", 'Y', "F3.1"},
      {'f', "15", 'I', "F2.0"},
      {'f', "-.25", 'Y', "F4.2"},
      {'f', "1.5E-3", 'E', "E6.1"},
      {'f', "1.5e3", 'E', "E5.1"},
      {'f', "1.5D-3", 'D', "E6.1"},
      {'f', "1.5Q-3", 'Q', "E6.1"},
      {'f', "1.5-3", 'S', "E5.1"},
      {'f', "-1.5+3", 'S', "E6.1"},
      {'f', "1.5x", 'N', "-"},
      {'f', "1..5", 'N', "-"},
      {'f', ".", 'N', "-"},
      {'f', "+.", 'N', "-"},
      {'f', "1E", 'N', "-"},
      {'f', "E5", 'N', "-"},
      {'f', "1.5E3E", 'N', "-"},
      {'f', "1.0,", 'N', "-"},
      {'f', "-1.5", 'Y', "F4.1"},
      // exponent check alone
      {'e', "2.50E+01", 'Y', "E8.2"},
      {'e', "2.5-1", 'S', "E5.1"},
      {'e', "-2", 'N', "-"},  // a sign in the first position does not start an exponent
      {'e', "2-", 'N', "-"},
      {'d', "2.5E1", 'N', "-"},
      // complex, logical and character classes
      {'C', "(1.0,2.0)", 'Y', "1X,F3.1,1X,F3.1,1X"},
      {'C', "(1,-2E3)", 'Y', "1X,F1.0,1X,E4.0,1X"},
      {'C', "(1.0,)", 'N', "-"},
      {'C', "1.0,2.0", 'N', "-"},
      {'C', "(1,2,3)", 'N', "-"},
      {'L', "T", 'Y', "L1"},
      {'L', "True", 'Y', "L4"},
      {'L', ".TRUE.", 'Y', "L6"},
      {'L', "F", 'Y', "L1"},
      {'L', "true", 'N', "-"},
      {'L', ".t", 'N', "-"},
      {'A', "Ab1", 'Y', "A3"},
      {'A', "123", 'P', "A3"},
      {'A', "a-b", 'N', "-"},
      {'A', "", 'N', "-"},
      {'U', "AB1", 'Y', "A3"},
      {'U', "Ab", 'N', "-"},
      {'l', "ab1", 'Y', "A3"},
      {'l', "AB", 'N', "-"},
      {'H', "1aF", 'Y', "A3"},
      {'H', "G", 'N', "-"},
      {'O', "17", 'Y', "A2"},
      {'O', "8", 'N', "-"},
      {'B', "101", 'Y', "A3"},
      {'B', "2", 'N', "-"},
      {'N', "", 'Y', "-"},
      {'N', "x", 'N', "-"},
      {'Z', "x", 'N', "-"},
  };
  for (const CheckCase& c : cases) {
    ItemCheck r;
    switch (c.type) {
      case 'i':
        r = chkint(c.item);
        break;
      case 'f':
        r = chkflt(c.item);
        break;
      case 'e':
        r = chkedq(c.item, 'E');
        break;
      case 'd':
        r = chkedq(c.item, 'D');
        break;
      default:
        r = chktyp(c.item, c.type);
    }
    EXPECT_EQ(r.flag, c.flag) << "check " << c.type << " of '" << c.item << "'";
    if (c.format != "-") {
      EXPECT_EQ(r.format, c.format) << "check " << c.type << " of '" << c.item << "'";
    }
  }
  EXPECT_EQ(chkedq("1E5", 'X').flag, 'N');
  // chktyp of I and F agrees with the dedicated checks.
  EXPECT_EQ(chktyp("-12", 'I').format, "I3");
  EXPECT_EQ(chktyp("1.5D-3", 'F').flag, 'D');
}

TEST(Dlexlib, DattypTakesTheFirstMatchingType) {
  const std::pair<std::string, char> cases[] = {
      {"", 'N'},    {"T", 'L'},  {"F", 'L'},   {"12", 'I'},  {"(1,2)", 'C'},
      {"1.5", 'F'}, {"5.", 'F'}, {"1E3", 'F'}, {"abc", 'A'}, {"a-b", 'G'},
  };
  for (const auto& [item, type] : cases) EXPECT_EQ(dattyp(item).flag, type) << "'" << item << "'";
  EXPECT_EQ(dattyp("a-b").format, "A3");
}

struct ItemsCase {
  std::string text;
  char type;
  int count;
};

TEST(Dlexlib, NitemsCountsLeadingItemsWithRepeats) {
  const ItemsCase cases[] = {
      {"1 2 3", 'I', 3},
      {"1 x 2", 'I', 1},
      {"3*1.0 2.0", 'F', 4},
      {"1 2**3 4", 'I', 1},  // two stars end the count
      {"0*1 2", 'I', 0},     // so does a repeat count below 1
      {"2*x", 'I', 0},
      {"3*", 'I', 0},
      {"x*1", 'I', 0},
      {"1.5*1", 'I', 0},
      {"T F .TRUE.", 'L', 3},
      {"t", 'L', 0},
      {"2*T F", 'L', 3},
      {"(1.0,2.0) (3,4)", 'C', 2},
      {"(1.0, 2.0)", 'C', 0},  // the blank splits the item
      {"5.0", 'I', 0},
      {"5.", 'I', 1},  // integer syntax check flags it F, which counts
      {"5.0E0", 'I', 0},
      {"2147483647", 'I', 1},
      {"2147483648", 'I', 0},
      {"1 99999999999", 'I', 1},
      {"1.5E-3 1.5D-3 1.5-3 15", 'F', 4},
      {"1.0, 0.0, 0.0", 'F', 0},
      {"a b c", 'A', 3},  // other types accept every word
      {"a 2*b", 'S', 3},
      {"", 'I', 0},
      {"1\t2", 'I', 2},
      {"2000000000*1 2000000000*1", 'I', 2147483647},  // saturates instead of overflowing
  };
  for (const ItemsCase& c : cases)
    EXPECT_EQ(nitems(c.text, c.type), c.count) << "type " << c.type << " of '" << c.text << "'";
}

TEST(Dlexlib, NitemsExpansionWritesOutRepeats) {
  std::string s = "  1  3*2 4" + std::string(20, ' ');
  EXPECT_EQ(nitems(s, true, 'I'), 5);
  EXPECT_EQ(s, "1 2 2 2 4");

  std::string first = "2*7 8" + std::string(10, ' ');
  EXPECT_EQ(nitems(first, true, 'I'), 3);
  EXPECT_EQ(first, "7 7 8");

  // Without room for the written-out text the count so far is returned.
  std::string tight = "1 2*abc";
  testing::internal::CaptureStdout();
  EXPECT_EQ(nitems(tight, true, 'A'), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error LEXLIB routine 'NITEMS': expansion fails, insufficient CHARACTER length."),
            std::string::npos);
  EXPECT_EQ(tight, "1 2*abc");

  // A huge repeat count is refused before anything is built.
  std::string huge = "2000000000*1" + std::string(20, ' ');
  testing::internal::CaptureStdout();
  EXPECT_EQ(nitems(huge, true, 'I'), 0);
  testing::internal::GetCapturedStdout();

  std::string plain = "3*1";
  EXPECT_EQ(nitems(plain, false, 'I'), 3);
  EXPECT_EQ(plain, "3*1");
}

// The free units are handed out lowest first, never the standard units 0, 5
// and 6, until every unit up to 99 is open; a unit closed again is the next.
TEST(Dlexlib, NextFreeUnitIsTheLowestNotOpen) {
  test::ScratchDir dir;
  std::vector<int> opened;
  for (int u = nxtfru(); u >= 0; u = nxtfru()) {
    ASSERT_LE(u, 99);
    EXPECT_TRUE(u != 0 && u != 5 && u != 6) << u;
    for (int k = 1; k < u; ++k) {
      EXPECT_TRUE(unit_connected(k)) << "unit " << k << " is free below " << u;
    }
    ASSERT_TRUE(open_unit(u, "unit." + std::to_string(u), OpenStatus::replace));
    opened.push_back(u);
  }
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), 99);
  for (int k = 0; k <= 99; ++k) EXPECT_TRUE(unit_connected(k)) << k;
  const int again = opened[opened.size() / 2];
  close_unit(again);
  EXPECT_EQ(nxtfru(), again);
  for (int u : opened)
    if (unit_connected(u)) close_unit(u);
}

}  // namespace
}  // namespace korv
