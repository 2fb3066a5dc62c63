// Tests of the keyword-file reader get_keyword: syntax, typed values, status codes, occurrences,
// block keywords and file handling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <complex>
#include <filesystem>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/utility_module.hpp"
#include "scratch_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// The cases below use these as the assignment, comment and separator characters, in that order. A
// backslash before one of them makes it plain text.
const KeywordChars chars{'=', '!', ';'};

// Sentinels the lookup must leave alone unless it stores a value.
KeywordValues preset_values() {
  // Each vector holds a single item on purpose. A lookup keeps stored items beyond those it reads,
  // so a preset of two would leave a trailing -7 and break the whole-vector comparison in the
  // table test.
  KeywordValues v;
  v.ivals = {-7};
  v.rvals = {-7.0};
  v.cvals = {{-7.0, 0.0}};
  v.lvals = {false};
  v.sval = "unset";
  return v;
}

// One row of the lookup table. The rows use designated initializers, which C++ requires in
// declaration order, so a new field must be placed where the existing rows still compile. The
// defaults describe a found keyword with no items.
struct KwCase {
  const char* name;
  std::string text;
  std::string keyword;
  char type;
  // Zero means no limit: the continuation row leaves it at zero and still gets its three reals.
  int max_items = 0;
  // Without a number the first matching statement is used; numbers count from 1.
  std::optional<int> occurrence = std::nullopt;
  int status = keyword_found;
  // Counts what the statement holds, not what is stored. "n_steps = 10 20" with a limit of 1 gives
  // n_items 2 but ints {10}. For strings it is the length before the cut.
  int n_items = 0;
  // Of the five expected values from here on, the test reads just the one that belongs to the
  // requested type, and only after a successful lookup.
  std::vector<int> ints = {};
  std::vector<double> reals = {};
  std::vector<bool> logicals = {};
  std::vector<std::complex<double>> complexes = {};
  std::string text_value = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of KwCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const KwCase& c, std::ostream* os) { *os << c.name; }

class KeywordTable : public testing::TestWithParam<KwCase> {};

// Besides the status and the count, this checks what the lookup must not touch: every member of v
// other than the one for the requested type has to keep its preset, and after a failed lookup all
// of them do.
TEST_P(KeywordTable, LooksUpTheValue) {
  const KwCase& c = GetParam();
  std::istringstream in(c.text);
  KeywordValues v = preset_values();
  const KeywordResult r = get_keyword(in, "RADUZI", c.keyword, chars, c.type, v, c.max_items, c.occurrence);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.n_items, c.n_items);
  const KeywordValues untouched = preset_values();
  // The type letter is accepted in either case, so it is folded before the comparisons. The cast
  // avoids undefined behaviour in toupper for a negative char.
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(c.type)));
  // Taken from the actual status, not the expected one, so that a wrong status does not also fail
  // every value check. A found block keyword has type K, matches none of the letters below and so
  // must leave all presets alone.
  const bool stored = r.status == keyword_found;
  EXPECT_EQ(v.ivals, stored && t == 'I' ? c.ints : untouched.ivals);
  EXPECT_EQ(v.lvals, stored && t == 'L' ? c.logicals : untouched.lvals);
  EXPECT_EQ(v.cvals, stored && t == 'C' ? c.complexes : untouched.cvals);
  EXPECT_EQ(v.sval, stored && t == 'S' ? c.text_value : untouched.sval);
  // Both branches are const vectors that outlive the reference, so nothing is copied and nothing
  // dangles.
  const std::vector<double>& reals = stored && t == 'F' ? c.reals : untouched.rvals;
  // Must be a fatal assertion, because the loop indexes v.rvals up to the expected size.
  ASSERT_EQ(v.rvals.size(), reals.size());
  // Reals are compared within a few units in the last place, since decimal forms such as 1.5D-3
  // need not convert to exactly the bits of the literal.
  for (std::size_t k = 0; k < reals.size(); ++k) EXPECT_DOUBLE_EQ(v.rvals[k], reals[k]) << "value " << k;
}

// The 2 appended in the rows below lands at column 501 and is lost; with one blank fewer it sits
// at column 500 and is read. It must be defined before kw_cases, whose initializers use it.
const std::string long_gap(495, ' ');  // "x = 1" plus this fills the 500-character record

// Several rows fix the order of processing. Records are joined before comments are cut, so a
// comment ending in a backslash swallows the next line. Joining adds no blank: 1, backslash,
// newline, 2 reads as 12. An even run of backslashes is escaped text and does not continue the
// record, and a continuation with no following record drops its statement. The 500-character limit
// applies again to the joined text. Repeat counts are expanded before counting, so "3*2 1" has
// four items even when the limit stores two.
const KwCase kw_cases[] = {
    // statements, separators and comments
    {.name = "first_statement",
     .text = "n_states = 5 ; ns_extra = 2 ! comment",
     .keyword = "n_states",
     .type = 'I',
     .n_items = 1,
     .ints = {5}},
    {.name = "second_statement",
     .text = "n_states = 5 ; ns_extra = 2 ! comment",
     .keyword = "ns_extra",
     .type = 'I',
     .n_items = 1,
     .ints = {2}},
    {.name = "separator_first", .text = " ; ;x=3;", .keyword = "x", .type = 'I', .n_items = 1, .ints = {3}},
    {.name = "comment_line",
     .text = "! x = 1\n  ! x = 2\n",
     .keyword = "x",
     .type = 'I',
     .status = keyword_absent},
    {.name = "comment_cuts_line",
     .text = "x = 1 ! 2 3",
     .keyword = "x",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    {.name = "escaped_comment_kept",
     .text = "x = 1 \\! y",
     .keyword = "x",
     .type = 'S',
     .n_items = 6,
     .text_value = " 1 ! y"},
    {.name = "escaped_comment_typed",
     .text = "x = 1 \\! y",
     .keyword = "x",
     .type = 'F',
     .n_items = 1,
     .reals = {1.0}},
    {.name = "escaped_separator",
     .text = "system_name = a\\;b",
     .keyword = "system_name",
     .type = 'S',
     .n_items = 4,
     .text_value = " a;b"},
    {.name = "unescaped_separator",
     .text = "system_name = a;b",
     .keyword = "system_name",
     .type = 'S',
     .n_items = 2,
     .text_value = " a"},
    {.name = "separated_rest_matches_nothing",
     .text = "system_name = a;b",
     .keyword = "b",
     .type = 'S',
     .status = keyword_absent},
    // escapes in string values
    {.name = "escaped_assign_and_backslash",
     .text = "path = a\\=b \\\\ c",
     .keyword = "path",
     .type = 'S',
     .n_items = 8,
     .text_value = " a=b \\ c"},
    {.name = "two_trailing_escapes",
     .text = "s = x\\!\\!",
     .keyword = "s",
     .type = 'S',
     .n_items = 4,
     .text_value = " x!!"},
    {.name = "escaped_assign_in_keyword",
     .text = "a\\=b = 5",
     .keyword = "a\\=b",
     .type = 'I',
     .n_items = 1,
     .ints = {5}},
    {.name = "leading_blanks_kept",
     .text = "system_name =   Si bulk",
     .keyword = "system_name",
     .type = 'S',
     .n_items = 10,
     .text_value = "   Si bulk"},
    {.name = "string_max_items",
     .text = "system_name = abcdef",
     .keyword = "system_name",
     .type = 'S',
     .max_items = 3,
     .n_items = 7,
     .text_value = " ab"},
    {.name = "empty_string",
     .text = "name =",
     .keyword = "name",
     .type = 'S',
     .n_items = 0,
     .text_value = ""},
    // continuation
    {.name = "continuation",
     .text = "a_1 = 1.0 0.0 \\\n0.0",
     .keyword = "a_1",
     .type = 'F',
     .n_items = 3,
     .reals = {1.0, 0.0, 0.0}},
    {.name = "continuation_joins_directly",
     .text = "v = 1\\\n2",
     .keyword = "v",
     .type = 'I',
     .n_items = 1,
     .ints = {12}},
    {.name = "continuation_twice",
     .text = "v = 1 \\\n 2 \\\n 3",
     .keyword = "v",
     .type = 'I',
     .n_items = 3,
     .ints = {1, 2, 3}},
    {.name = "even_backslashes_no_continuation",
     .text = "s = ab\\\\\nt = 1",
     .keyword = "t",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    {.name = "even_backslashes_value",
     .text = "s = ab\\\\\nt = 1",
     .keyword = "s",
     .type = 'S',
     .n_items = 4,
     .text_value = " ab\\"},
    {.name = "comment_swallows_next_record",
     .text = "x = 1 ! note \\\ny = 2",
     .keyword = "y",
     .type = 'I',
     .status = keyword_absent},
    {.name = "pending_continuation_dropped",
     .text = "x = 1\ny = 2 \\",
     .keyword = "y",
     .type = 'I',
     .status = keyword_absent},
    // record length
    {.name = "record_cut_at_500",
     .text = "x = 1" + long_gap + "2",
     .keyword = "x",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    {.name = "record_within_500",
     .text = "x = 1" + long_gap.substr(1) + "2",
     .keyword = "x",
     .type = 'I',
     .n_items = 2,
     .ints = {1, 2}},
    {.name = "joined_text_cut_at_500",
     .text = "x = 1 \\\n" + long_gap + "2",
     .keyword = "x",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    // blanks, tabs, carriage returns and case
    {.name = "upper_case_no_blanks",
     .text = "N_STATES=5",
     .keyword = "n_states",
     .type = 'I',
     .n_items = 1,
     .ints = {5}},
    {.name = "blanks_inside_keyword",
     .text = "  n _ sta tes = 7",
     .keyword = "N_States",
     .type = 'I',
     .n_items = 1,
     .ints = {7}},
    {.name = "blanks_in_given_keyword",
     .text = "nstates = 4",
     .keyword = "n states",
     .type = 'I',
     .n_items = 1,
     .ints = {4}},
    {.name = "longer_keyword_no_match",
     .text = "n_states_extra = 4",
     .keyword = "n_states",
     .type = 'I',
     .status = keyword_absent},
    {.name = "tabs_are_blanks",
     .text = "\tn_states\t=\t5\t6",
     .keyword = "n_states",
     .type = 'I',
     .n_items = 2,
     .ints = {5, 6}},
    {.name = "tab_in_string_value",
     .text = "name =\tSi",
     .keyword = "name",
     .type = 'S',
     .n_items = 3,
     .text_value = " Si"},
    {.name = "crlf_records",
     .text = "x = 1\r\nname = ab\r\n",
     .keyword = "name",
     .type = 'S',
     .n_items = 3,
     .text_value = " ab"},
    {.name = "crlf_continuation",
     .text = "v = 1 \\\r\n2\r\n",
     .keyword = "v",
     .type = 'I',
     .n_items = 2,
     .ints = {1, 2}},
    {.name = "lower_case_type", .text = "x = 3", .keyword = "x", .type = 'i', .n_items = 1, .ints = {3}},
    // typed values
    {.name = "max_items_integers",
     .text = "n_steps = 10 20",
     .keyword = "n_steps",
     .type = 'I',
     .max_items = 1,
     .n_items = 2,
     .ints = {10}},
    {.name = "repeat_count",
     .text = "v = 3*2 1",
     .keyword = "v",
     .type = 'I',
     .n_items = 4,
     .ints = {2, 2, 2, 1}},
    {.name = "repeat_count_cut_by_max",
     .text = "v = 3*2 1",
     .keyword = "v",
     .type = 'I',
     .max_items = 2,
     .n_items = 4,
     .ints = {2, 2}},
    {.name = "stops_at_bad_item",
     .text = "v = 1 x 2",
     .keyword = "v",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    {.name = "real_forms",
     .text = "r = 1.5 15 1.5E-3 1.5D-3 1.5-3 2.5Q1 -.5e+1",
     .keyword = "r",
     .type = 'F',
     .n_items = 7,
     .reals = {1.5, 15.0, 1.5e-3, 1.5e-3, 1.5e-3, 25.0, -5.0}},
    {.name = "commas_do_not_separate",
     .text = "a_1 = 1.0, 0.0, 0.0",
     .keyword = "a_1",
     .type = 'F',
     .status = keyword_bad_value},
    {.name = "logical_T",
     .text = "calc_forces = T",
     .keyword = "calc_forces",
     .type = 'L',
     .n_items = 1,
     .logicals = {true}},
    {.name = "logical_forms",
     .text = "f = True .FALSE. F .TRUE. 2*T",
     .keyword = "f",
     .type = 'L',
     .n_items = 6,
     .logicals = {true, false, false, true, true, true}},
    {.name = "logical_lower_case",
     .text = "calc_forces = true",
     .keyword = "calc_forces",
     .type = 'L',
     .status = keyword_bad_value},
    {.name = "complex_values",
     .text = "c = (1.0,2.0) (3,-4E-1)",
     .keyword = "c",
     .type = 'C',
     .n_items = 2,
     .complexes = {{1.0, 2.0}, {3.0, -0.4}}},
    {.name = "complex_with_blank",
     .text = "c = (1.0, 2.0)",
     .keyword = "c",
     .type = 'C',
     .status = keyword_bad_value},
    // status codes
    {.name = "integer_not_real",
     .text = "n_states = 5.0",
     .keyword = "n_states",
     .type = 'I',
     .status = keyword_bad_value},
    {.name = "integer_point_only",
     .text = "n_states = 5.",
     .keyword = "n_states",
     .type = 'I',
     .status = keyword_bad_value},
    {.name = "integer_max",
     .text = "n = 2147483647 -2147483648",
     .keyword = "n",
     .type = 'I',
     .n_items = 2,
     .ints = {2147483647, -2147483647 - 1}},
    {.name = "integer_out_of_range",
     .text = "n = 2147483648",
     .keyword = "n",
     .type = 'I',
     .status = keyword_bad_value},
    {.name = "integer_far_out_of_range",
     .text = "n = -99999999999",
     .keyword = "n",
     .type = 'I',
     .status = keyword_bad_value},
    {.name = "no_value", .text = "n =", .keyword = "n", .type = 'I', .status = keyword_bad_value},
    {.name = "absent", .text = "x = 1\n\n   \ny = 2", .keyword = "z", .type = 'I', .status = keyword_absent},
    {.name = "empty_text", .text = "", .keyword = "z", .type = 'S', .status = keyword_absent},
    {.name = "unknown_type", .text = "x = 1", .keyword = "x", .type = 'X', .status = keyword_bad_type},
    {.name = "keyword_without_assign", .text = "x 1", .keyword = "x", .type = 'I', .status = keyword_absent},
    // occurrences
    {.name = "first_occurrence",
     .text = "x = 1\nx = 2",
     .keyword = "x",
     .type = 'I',
     .n_items = 1,
     .ints = {1}},
    {.name = "second_occurrence",
     .text = "x = 1\nx = 2",
     .keyword = "x",
     .type = 'I',
     .occurrence = 2,
     .n_items = 1,
     .ints = {2}},
    {.name = "third_occurrence_absent",
     .text = "x = 1\nx = 2",
     .keyword = "x",
     .type = 'I',
     .occurrence = 3,
     .status = keyword_absent},
    {.name = "occurrence_on_one_line",
     .text = "x = 1; y = 5; x = 2",
     .keyword = "x",
     .type = 'I',
     .occurrence = 2,
     .n_items = 1,
     .ints = {2}},
    {.name = "occurrence_counts_bad_values",
     .text = "x = a\nx = 4",
     .keyword = "x",
     .type = 'I',
     .occurrence = 2,
     .n_items = 1,
     .ints = {4}},
    // block keywords
    {.name = "block_present",
     .text = "positions\n0 0 0\n",
     .keyword = "positions",
     .type = 'K',
     .n_items = 1},
    {.name = "block_with_value",
     .text = "positions = unit\n0 0 0\n",
     .keyword = "positions",
     .type = 'K',
     .n_items = 1},
    {.name = "block_prefix_matches",
     .text = "positions_0 = unit\n",
     .keyword = "positions",
     .type = 'K',
     .n_items = 1},
    {.name = "valued_needs_assign",
     .text = "positions_0 = unit\n",
     .keyword = "positions",
     .type = 'S',
     .status = keyword_absent},
    {.name = "block_absent",
     .text = "velocities\n",
     .keyword = "positions",
     .type = 'K',
     .status = keyword_absent},
};

// A row added to kw_cases becomes a test of its own without further registration.
INSTANTIATE_TEST_SUITE_P(Cases, KeywordTable, testing::ValuesIn(kw_cases),
                         [](const testing::TestParamInfo<KwCase>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores. They replace the row index in the test name, so one
                           // row can be selected with a filter.
                           return std::string(info.param.name);
                         });

// A caller can fill in defaults first and let the file override the leading ones. The limit of 3
// allows three items but the text gives one, so only the first default changes, and n_items tells
// how many were read.
TEST(Keyword, PresetValuesBeyondTheItemsAreKept) {
  std::istringstream in("unit_cell_grid = 2");
  KeywordValues v;
  v.ivals = {1, 1, 1};
  const KeywordResult r = get_keyword(in, "POSKORV", "unit_cell_grid", chars, 'I', v, 3);
  EXPECT_EQ(r.status, keyword_found);
  EXPECT_EQ(r.n_items, 1);
  EXPECT_EQ(v.ivals, (std::vector<int>{2, 1, 1}));
}

TEST(Keyword, StreamIsRewoundAndLeftAfterTheBlockRecord) {
  // The block header spans two physical lines joined by the backslash, and its second half is just
  // a comment. Both must be consumed before the stream is at the block's data.
  std::istringstream in("a0 = 2.0\npositions = unit \\\n ! continued header\n1 2 3\n4 5 6\n");
  KeywordValues v;
  ASSERT_EQ(get_keyword(in, "POSKORV", "positions", chars, 'K', v, 0).status, keyword_found);
  std::string line;
  // The caller reads the block's rows itself, so the position left by the lookup is part of its
  // contract. Stopping after the first physical line would return the continued comment here.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "1 2 3");
  // The next lookup starts from the top again, after the stream was read to its end.
  while (std::getline(in, line)) {
  }
  // The loop ended with the end-of-file and fail flags set, and a seek on a failed stream does
  // nothing. This passes only if the lookup clears the flags before rewinding; a0 also stands
  // before the block, so searching on from the current position would miss it.
  const KeywordResult r = get_keyword(in, "POSKORV", "a0", chars, 'F', v, 1);
  EXPECT_EQ(r.status, keyword_found);
  EXPECT_DOUBLE_EQ(v.rvals.at(0), 2.0);
}

// A stream whose reads fail, as a damaged file would.
class FailingBuffer : public std::streambuf {
 protected:
  // The input functions of std::istream catch this exception and set badbit, so the reader meets a
  // damaged stream and not an ordinary end of file.
  int_type underflow() override { throw std::ios_base::failure("read failure"); }
  // The base class versions report failure, which would make the rewind fail first. Returning
  // position 0 from both seek functions lets it succeed, so the error arises in the read itself.
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return 0; }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return 0; }
};

TEST(Keyword, ReadErrorIsFatal) {
  FailingBuffer buf;
  // The stream does not own the buffer, so buf has to be declared first to outlive it.
  std::istream in(&buf);
  KeywordValues v;
  // From here to GetCapturedStderr the error output is collected for checking. The throw check in
  // between is non-fatal, so the capture is ended even when nothing is thrown.
  testing::internal::CaptureStderr();
  EXPECT_THROW(get_keyword(in, "RADUZI", "x", chars, 'I', v, 1), ProgramStop);
  const std::string err = testing::internal::GetCapturedStderr();
  // The file name joins the status text as the keyword-file reader writes it.
  EXPECT_NE(err.find("Problem reading from file RADUZIIO STATUS CODE = \n"), std::string::npos) << err;
  EXPECT_NE(err.find("get_keyword"), std::string::npos) << err;
}

// A value that cannot be read as its type is fatal: the specified text first,
// then the line of the statement, the value and the kind of value wanted.
TEST(Keyword, UnreadableValueIsReportedWithItsLineAndKind) {
  struct Case {
    const char* text;
    const char* keyword;
    char type;
    // Only the start of the detail is compared, so a row may give a shortened text, as the second
    // one does by leaving out the integer range.
    const char* detail;
  };
  for (const Case& c : {
           Case{"x = 1\nn = 5.0 ! a real", "n", 'I',
                "line 2: the value \"5.0\" is not an integer from -2147483648 to 2147483647"},
           Case{"n = 99999999999", "n", 'I', "line 1: the value \"99999999999\" is not an integer"},
           Case{"\n\nsigma =   abc  def", "sigma", 'F',
                "line 3: the value \"abc def\" is not a finite real number"},
           Case{"sigma = 1e400", "sigma", 'F', "line 1: the value \"1e400\" is not a finite real number"},
           Case{"calc = true", "calc", 'L', "line 1: the value \"true\" is not a logical: T or F"},
           Case{"z = (1,x)", "z", 'C', "line 1: the value \"(1,x)\" is not a complex number"},
       }) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    KeywordValues v;
    const KeywordResult r = get_keyword(in, "RADUZI", c.keyword, chars, c.type, v, 1);
    // Fatal and placed before the capture starts, so leaving the test here cannot leave stderr
    // captured.
    ASSERT_EQ(r.status, keyword_bad_value);
    testing::internal::CaptureStderr();
    try {
      // The lookup itself only returns a status; this call turns a bad value into the fatal stop,
      // using the line and value carried in r.
      check_input_error(c.keyword, r, "RADUZI", "read_input", "input_module");
      ADD_FAILURE() << "no fatal error";
    } catch (const ProgramStop& e) {
      EXPECT_EQ(e.number, 500);
      // Searching backwards from position 0 can match only at the start, so the result 0 means
      // "begins with". Anything after the compared text is ignored.
      EXPECT_EQ(std::string(e.what()).rfind("error reading keyword " + std::string(c.keyword) +
                                                " from file RADUZI error number \n" + c.detail,
                                            0),
                0u)
          << e.what();
    }
    // The text is not needed, but the capture must end before the next row, because GoogleTest
    // aborts when a second one is started.
    testing::internal::GetCapturedStderr();
  }
  // Found and absent keywords pass.
  std::istringstream in("n = 5");
  // An absent keyword is not an error, so a caller may look up an optional keyword, run this check
  // without a condition and keep its default.
  KeywordValues v;
  EXPECT_NO_THROW(
      check_input_error("n", get_keyword(in, "RADUZI", "n", chars, 'I', v, 1), "RADUZI", "p", "m"));
  EXPECT_NO_THROW(
      check_input_error("m", get_keyword(in, "RADUZI", "m", chars, 'I', v, 1), "RADUZI", "p", "m"));
}

// Files in a scratch directory of their own; "ERRKORV" is connected to a file
// there so that the messages can be read back. The directory name is short, so
// that a message naming a file in it stays on one free-form line.
class KeywordFile : public testing::Test {
 protected:
  // GoogleTest skips the test body if the assertion here fails, but still runs TearDown.
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one program.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("korv_kw_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    // Process ids are reused, so a directory left by an earlier run that was killed could have the
    // same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(open_unit(err_unit, (dir_ / "ERRKORV").string(), OpenStatus::replace));
  }
  // The unit is closed before its file is deleted; otherwise it would stay connected to a removed
  // file after the test.
  void TearDown() override {
    close_unit(err_unit);
    fs::remove_all(dir_);
  }
  // Returns the full path, which is the form the lookups take as the file name.
  std::string write_file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The test:: qualifier is essential. Without it the name would resolve to this member, and
    // since a path converts to a string, it would call itself without end.
    test::write_file(p, text);
    return p.string();
  }
  // Closing the unit puts everything written so far into the file before it is read. Reopening in
  // append mode keeps that text, so each call returns all messages since SetUp, not just the new
  // ones.
  std::string errkorv() {
    close_unit(err_unit);
    const std::string text = test::read_file(dir_ / "ERRKORV");
    // A fatal assertion would not compile here, because GoogleTest allows those only in functions
    // returning void.
    EXPECT_TRUE(open_unit(err_unit, (dir_ / "ERRKORV").string(), OpenStatus::append));
    return text;
  }
  // Relies on the Linux /proc file system. The count includes the descriptor used for the listing
  // itself, so it is meaningful only when compared with another call.
  static int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  fs::path dir_;
};

// A lookup that opens the file itself must also close it on every path out, whether it succeeds,
// fails or finds nothing. Comparing descriptor counts catches a leak that the unit table alone
// might not show.
TEST_F(KeywordFile, OpenedFileIsClosedOnEveryReturn) {
  const std::string file = write_file("RADUZI", "n = 4\nbad = 1.5\nbad2 = 5.\nblock\nname = Si\n");
  struct Lookup {
    const char* keyword;
    char type;
    int status;
  };
  // One row for each way out: values found, unreadable values, an absent keyword, a block keyword,
  // a string and an unknown type letter.
  const Lookup lookups[] = {
      {"n", 'I', keyword_found},        {"bad", 'I', keyword_bad_value}, {"bad2", 'I', keyword_bad_value},
      {"missing", 'F', keyword_absent}, {"block", 'K', keyword_found},   {"name", 'S', keyword_found},
      {"n", 'Q', keyword_bad_type},
  };
  // Taken after the data file is written and before the first lookup, so the unit behind ERRKORV
  // is already included.
  const int before = open_descriptors();
  for (const Lookup& l : lookups) {
    KeywordValues v;
    // The leading true asks the lookup to open the named file on unit 30 for the duration of the
    // call. The count is checked after each row so that a leak is tied to its keyword.
    EXPECT_EQ(get_keyword(true, file, 30, l.keyword, chars, l.type, v, 0).status, l.status) << l.keyword;
    EXPECT_EQ(open_descriptors(), before) << "after " << l.keyword;
  }
  EXPECT_FALSE(unit_connected(30));
  KeywordValues v;
  // Blanks around the file name are ignored, as they would be for a name held in a padded string.
  ASSERT_EQ(get_keyword(true, "  " + file + " ", 30, "n", chars, 'I', v, 1).status, keyword_found);
  EXPECT_EQ(v.ivals.at(0), 4);
}

TEST_F(KeywordFile, FileProblemsGiveStatusTwoWithAMessage) {
  KeywordValues v;
  // A name of blanks only is rejected as empty and gives a status instead of stopping the program,
  // leaving the decision to the caller.
  EXPECT_EQ(get_keyword(true, "   ", 30, "n", chars, 'I', v, 1).status, keyword_file_error);
  EXPECT_NE(errkorv().find("File name for input is empty ..."), std::string::npos);

  const std::string missing = (dir_ / "NOFILE").string();
  const KeywordResult r = get_keyword(true, missing, 30, "n", chars, 'I', v, 1);
  EXPECT_EQ(r.status, keyword_file_error);
  EXPECT_EQ(r.n_items, 0);
  const std::string err = errkorv();
  // The comparison stops at the equals sign because the number after it depends on the system.
  EXPECT_NE(err.find("Problem opening file " + missing + " IOSTAT="), std::string::npos) << err;

  // On Linux a directory can be opened for reading and fails only when read, so it needs its own
  // check. It must give the file status and not the fatal read error.
  EXPECT_EQ(get_keyword(true, dir_.string(), 30, "n", chars, 'I', v, 1).status, keyword_file_error);
  // An unknown type is refused before the file is looked at.
  EXPECT_EQ(get_keyword(true, "   ", 30, "n", chars, 'Z', v, 1).status, keyword_bad_type);
}

// Counterpart of the stream test for a unit the caller has opened, with carriage returns at the
// line ends.
TEST_F(KeywordFile, OpenUnitIsRewoundAndLeftAfterTheBlockRecord) {
  const std::string file =
      write_file("POSKORV", "number_of_ions = 2\r\npositions = unit\r\n0.0 0.0 0.0\r\n0.5 0.5 0.5\r\n");
  const int unit = next_free_unit();
  ASSERT_TRUE(open_unit_read(unit, file));
  KeywordValues v;
  // With false as first argument the lookup works on the unit as it stands and does not open the
  // file.
  ASSERT_EQ(get_keyword(false, file, unit, "positions", chars, 'K', v, 0).status, keyword_found);
  std::string line;
  // Reads the first row after the header. The expected text has no carriage return, so the unit's
  // line reader has to drop it.
  ASSERT_TRUE(read_line(unit, line));
  EXPECT_EQ(line, "0.0 0.0 0.0");
  // Later lookups rewind the unit: a keyword before the block is found again.
  ASSERT_EQ(get_keyword(false, file, unit, "number_of_ions", chars, 'I', v, 10).status, keyword_found);
  // The limit of 10 is an upper bound and not a size: one value was read, so the vector has one
  // item.
  EXPECT_EQ(v.ivals, std::vector<int>{2});
  EXPECT_TRUE(unit_connected(unit));
  // The lookup leaves a unit it did not open connected, so closing it is up to the caller.
  close_unit(unit);
}

}  // namespace
}  // namespace korv
