// The string library (LEXLIB): lengths, words, items with repeat counts, blank removal, case
// conversion, splitting, substring search and replacement, and syntax checks of items.
#pragma once

#include <string>
#include <string_view>

namespace korv {

// Strings are blank-padded texts: a string's length is the position of its
// last non-blank character, so trailing blanks never change a result. A tab
// counts as a blank wherever blanks are looked for (words, lengths, blank
// removal), since keyword and data files may use tabs for spacing.

/// Outcome of a syntax check of one item.
struct ItemCheck {
  /// one-character verdict: Y accepted, N rejected, or a check-specific flag
  char flag = 'N';
  /// format descriptor built by the check (such as "I3", "F3.1", "E6.1"), empty when none
  std::string format;
};

/// Position (from 1) of the last non-blank character, 0 when there is none.
int length(std::string_view string);

/// Number of words (maximal runs of non-blank characters).
int nwords(std::string_view string);

/// Number of leading items of `type` (L, I, F or C checked with chktyp, any
/// other type accepting every word); an item "r*v" with a positive integer r
/// counts r times. Counting stops at the first item that fails.
int nitems(std::string_view string, char type);

/// As nitems; with `expand` the string is first stripped in mode B and every
/// item "r*v" is written out as r copies of v. The string's size on entry is
/// its field: an expansion that does not fit is refused with a message and the
/// count so far is returned.
int nitems(std::string& string, bool expand, char type);

/// The text from the start of word `first` to the end of word first+count-1,
/// blanks between words kept; empty when word `first` does not exist or
/// count < 1; past the last word the text runs to the end of the string.
std::string subwrd(std::string_view string, int first, int count);

/// Removes blanks by mode: L leading, A all, B leading and runs reduced to one,
/// I all after the first non-blank, S runs after the first non-blank reduced to
/// one; any other mode blanks the string. Returns the new length (the string
/// holds no trailing blanks afterwards).
int strip(std::string& string, char mode);

/// a-z to A-Z in place; other characters unchanged.
void upper(std::string& string);

/// A-Z to a-z in place; other characters unchanged.
void lower(std::string& string);

/// Splits at the first occurrence of `delimiter` within the string's length:
/// `before` the text before it, `after` the text after it (each empty when
/// there is none). The delimiter is used with its full size, or without its
/// trailing blanks (at least one character) when `trim` < 0.
void parse(std::string_view string, std::string& before, std::string& after, std::string_view delimiter,
           int trim);

/// Number of non-overlapping occurrences of `sub` within the string's length;
/// `sub` without trailing blanks (at least one character) when `trim` < 0.
int noccur(std::string_view string, std::string_view sub, int trim);

/// Position (from 1) of the |n|-th non-overlapping occurrence of `sub`, 0 when
/// there are fewer; `sub` without trailing blanks when n < 0.
int indexn(std::string_view string, std::string_view sub, int n);

/// Replaces occurrences of `old_text` by `new_text`. On entry `mode` chooses
/// the lengths used: > 0 both full sizes, 0 `new_text` without trailing
/// blanks, < 0 both without trailing blanks; an empty `old_text` changes
/// nothing. `which` < 0 replaces the first |which| occurrences, 0 all, > 0 only
/// that one. On return `mode` is the length of the result (the string's
/// length plus the change in length of each replacement).
void replac(std::string& string, std::string_view old_text, std::string_view new_text, int& mode, int which);

/// Syntax check of one item (blanks removed first) for a type: I integer, F
/// real, C complex "(re,im)", L logical (T, F, .T, .F, upper case), A letters
/// and digits, U upper-case letters and digits, l lower-case letters and
/// digits, H hexadecimal, O octal, B binary, N empty. For A, U and l the flag P
/// marks an item of digits only.
ItemCheck chktyp(std::string_view item, char type);

/// The first type the item satisfies, in the order N, L, I (flag Y only), C, F,
/// A, as the flag; otherwise G with the format "A" and the item's length.
ItemCheck dattyp(std::string_view item);

/// Integer syntax: an optional sign and digits within the 32-bit range (flag Y,
/// format "I" and the width). Other reals flag F (such as 5.), E (a whole
/// number in exponent form with exponent 0 and no decimals, such as 5E0), U
/// (another whole number in exponent form) or N.
ItemCheck chkint(std::string_view item);

/// Real syntax: decimal with a point (Y, format "Fw.d"), decimal without a point
/// (I, "Fw.0"), or an exponent form: letter E (E), sign form such as 1.5-3 (S),
/// letter D (D) or letter Q (Q). Anything else N.
ItemCheck chkflt(std::string_view item);

/// Real syntax with an exponent introduced by `letter` (E, D or Q, either
/// case), or by a sign when the letter is absent (flag S); flag Y with the
/// format "Ew.d", d the digits after the mantissa's point.
ItemCheck chkedq(std::string_view item, char letter);

/// The first unit from 0 to 99, leaving out 0, 5 and 6 (standard error,
/// input and output), that is not open; -1 when all are. The string
/// library's name for the unit search of the I/O layer.
int nxtfru();

}  // namespace korv
