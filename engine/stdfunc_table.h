// The standard functions of instruction 8 (y = number): one row per number,
// so the interpreter, the assembler and the disassembler read one table.
//
// Notation: s[t] is the top cell; "var" is a cell holding the address of a
// variable; a "temporary" is a string slot the function releases after use.
// Handles name the script file table (1 to 30); any other handle number
// makes a file function do nothing but its stack effect (a result of -1,
// false for a boolean result).
//
// KV_STDFUNC(number, name, pops, pushes, meaning)
#pragma once

#include <cstdint>
#include <string_view>

// Lists the standard functions once, as a macro that applies X to every row, and expands that list
// twice: into the enumerators of StdFn and into the constexpr array kStdFuncs. Number, name, stack
// effect and meaning therefore come from the same row and cannot drift apart. FindStdFunc indexes
// the array directly by number, which works because two compile-time checks insist on 80 rows with
// row i numbered i. The pops and pushes are data here and move no cells; StdCall in
// engine/stdfuncs.cpp codes the real stack effect by hand, so a row and its method must change
// together.
#define KV_STDFUNC_ROWS(X)                                                              \
  X(0, ABSI, 1, 1, "s[t] := abs(s[t]), integer")                                        \
  X(1, ABSR, 1, 1, "s[t] := abs(s[t]), real")                                           \
  X(2, SQRI, 1, 1, "s[t] := s[t] * s[t], integer")                                      \
  X(3, SQRR, 1, 1, "s[t] := s[t] * s[t], real")                                         \
  X(4, ODD, 1, 1, "s[t] := lowest bit of s[t] set")                                     \
  X(5, CHR, 1, 1, "s[t] := char of the low byte of s[t]")                               \
  X(6, ORD, 1, 1, "s[t] := code of the char s[t]")                                      \
  X(7, SUCC, 1, 1, "s[t] := char + 1 (wraps)")                                          \
  X(8, PRED, 1, 1, "s[t] := char - 1 (wraps)")                                          \
  X(9, ROUND, 1, 1, "real to integer, halves away from zero")                           \
  X(10, TRUNC, 1, 1, "real to integer, toward zero")                                    \
  X(11, SIN, 1, 1, "sine (radians)")                                                    \
  X(12, COS, 1, 1, "cosine")                                                            \
  X(13, EXP, 1, 1, "exponential")                                                       \
  X(14, LN, 1, 1, "natural logarithm; argument <= 0: status 8")                         \
  X(15, SQRT, 1, 1, "square root; negative argument: status 8")                         \
  X(16, ARCTAN, 1, 1, "arc tangent")                                                    \
  X(17, ENDFILE, 0, 1, "push false")                                                        \
  X(18, ENDLINE, 0, 1, "push false")                                                       \
  X(19, MEMAVAIL, 0, 1, "push the free memory in bytes")                                \
  X(20, LENS, 1, 1, "s[t] := length of the string s[t]")                                \
  X(21, LENT, 1, 1, "as LENS, temporary")                                               \
  X(22, LENC, 1, 1, "s[t] := 1 (length of a char)")                                     \
  X(23, COPYS, 3, 1, "new slot := substring of s[t-2] from s[t-1], s[t] characters")    \
  X(24, COPYT, 3, 1, "as COPYS, the temporary s[t-2] shortened in place")               \
  X(25, COPYC, 3, 1, "substring of the char s[t-2]")                                    \
  X(26, POSSS, 2, 1, "s[t] := position of pattern s[t-1] in string s[t]")               \
  X(27, POSTS, 2, 1, "as POSSS, pattern temporary")                                     \
  X(28, POSCS, 2, 1, "s[t] := position of char s[t-1] in string s[t]")                  \
  X(29, NOP29, 0, 0, "no effect")                                                       \
  X(30, POSST, 2, 1, "as POSSS, string temporary")                                      \
  X(31, POSTT, 2, 1, "as POSSS, both temporary")                                        \
  X(32, POSCT, 2, 1, "as POSCS, string temporary")                                      \
  X(33, INTSTR, 1, 1, "s[t] := new slot with the decimal text of s[t]")                 \
  X(34, REALSTR, 1, 1, "s[t] := new slot with the real s[t] in width 18")               \
  X(35, VALIS, 1, 1, "s[t] := integer value of the string s[t], 0 when not a number")   \
  X(36, VALIT, 1, 1, "as VALIS, temporary")                                             \
  X(37, VALRS, 1, 1, "s[t] := real value of the string s[t], 0 when not a number")      \
  X(38, VALRT, 1, 1, "as VALRS, temporary")                                             \
  X(39, HOSTF, 0, 1, "push a result cell; user hook with the whole stack")              \
  X(40, RANDOM, 1, 1, "s[t] := random 0 .. s[t] - 1; s[t] < 1: status 8")              \
  X(41, RANDREAL, 0, 1, "push a random real 0 <= r < 1")                                \
  X(42, UPCASE, 1, 1, "s[t] := char with a-z mapped to A-Z")                            \
  X(43, RANDOMIZE, 0, 0, "seed the random generator from the clock")                    \
  X(44, HOSTP, 0, 0, "user hook with the whole stack")                                  \
  X(45, HOSTP2, 2, 0, "user hook with s[t-1], s[t]")                                    \
  X(46, HOSTP1, 1, 0, "user hook with s[t]")                                            \
  X(47, HOSTFS, 0, 1, "push a result cell; user hook; the named string into a new slot") \
  X(48, HOSTF48, 0, 1, "push a result cell; user hook")                                 \
  X(49, HOSTF49, 0, 1, "push a result cell; user hook")                                 \
  X(50, HOSTP50, 1, 0, "user hook with s[t]")                                           \
  X(51, HOSTP51, 1, 0, "user hook with s[t]")                                           \
  X(52, DISCARD, 1, 0, "pop 1")                                                         \
  X(53, NOP53, 0, 0, "no effect")                                                       \
  X(54, FASSIGNS, 3, 1, "s[t] := free handle named s[t-2], access s[t-1], sharing s[t]") \
  X(55, FASSIGNT, 3, 1, "as FASSIGNS, name temporary")                                  \
  X(56, FASSIGNC, 3, 1, "as FASSIGNS, name a char")                                     \
  X(57, FIORESULT, 1, 1, "s[t] := last error of handle s[t] (cleared)")                 \
  X(58, FOPEN, 1, 0, "open the existing file of handle s[t]")                           \
  X(59, FCREATE, 1, 0, "create or truncate the file of handle s[t]")                    \
  X(60, FERASE, 1, 0, "close and delete the file of handle s[t]")                       \
  X(61, FSIZE, 1, 1, "s[t] := size in bytes of the file of handle s[t]")                \
  X(62, FPOS, 1, 1, "s[t] := position in the file of handle s[t]")                      \
  X(63, FCLOSE, 1, 0, "close the file of handle s[t]")                                  \
  X(64, FEXISTS, 1, 1, "s[t] := the file of handle s[t] can be opened")                 \
  X(65, FSEEK, 2, 0, "seek handle s[t-1] to s[t] (negative: 0)")                        \
  X(66, FRENAMEC, 2, 0, "rename the file of handle s[t-1] to the char s[t]")            \
  X(67, FRENAMES, 2, 0, "rename the file of handle s[t-1] to the string s[t]")          \
  X(68, FREADLN, 3, 0, "var s[t] := next line of handle s[t-2]")                        \
  X(69, FWRITE, 2, 0, "write the string s[t] to handle s[t-1]")                         \
  X(70, FREADREC, 5, 0, "read the record var s[t-1] (type s[t-3]) from handle s[t-4]")  \
  X(71, FWRITEREC, 5, 0, "write the record var s[t-1] (type s[t-3]) to handle s[t-4]")  \
  X(72, FFREE, 1, 0, "free handle s[t] (file left open)")                               \
  X(73, FWRITELN, 2, 0, "append the string s[t] and CR LF to handle s[t-1]")            \
  X(74, FREADALL, 3, 0, "var s[t] := the whole file of handle s[t-2]")                  \
  X(75, APPEND, 3, 0, "var s[t-1] := its string ++ s[t] (x: 0 char, else string; 4 release)") \
  X(76, NOP76, 0, 0, "no effect")                                                       \
  X(77, NOP77, 0, 0, "no effect")                                                       \
  X(78, NOP78, 0, 0, "no effect")                                                       \
  X(79, NOP79, 0, 0, "no effect")

namespace kiv {

// The fixed underlying type makes a cast from any int32_t well defined, even for a number that has
// no enumerator. Code that switches on StdFn still has to deal with such numbers itself, as Run
// does by asking FindStdFunc first.
enum class StdFn : int32_t {
// Turns X(11, SIN, ...) into "SIN = 11,". The enumerators are scoped, but the preprocessor knows
// no scopes: a macro named like a row and defined before this header would be substituted here.
#define KV_STDFUNC_ENUM(num, name, pops, pushes, text) name = num,
  // The row macro is expanded while KV_STDFUNC_ENUM is defined and undefined right after. To add a
  // row at the end, the row before it needs a comma-free closing parenthesis and a continuing
  // backslash.
  KV_STDFUNC_ROWS(KV_STDFUNC_ENUM)
#undef KV_STDFUNC_ENUM
};

// An aggregate filled by position: the field order must match the braces in KV_STDFUNC_INFO. Both
// string views point at string literals, so a copied row stays valid for the whole run.
struct StdFuncInfo {
  // Equal to the row's index in kStdFuncs, which the check below the table enforces.
  int32_t number;
  // The enumerator's spelling, made with #name, so it is the bare word such as "COPYS".
  std::string_view name;
  // Cells consumed and cells left in their place. COPYS with 3 and 1 lowers the stack by two, ABSI
  // with 1 and 1 replaces the top cell, and FREADREC with 5 and 0 leaves nothing.
  int pops, pushes;
  // Operands are named by their place before the call, a result by its place after it. In "s[t] :=
  // position of pattern s[t-1] in string s[t]" the result lands in the cell that held the pattern,
  // since one cell is popped.
  std::string_view meaning;
};

// Being inline, the array is one object in the whole program, so row pointers taken in different
// source files compare equal.
inline constexpr StdFuncInfo kStdFuncs[] = {
#define KV_STDFUNC_INFO(num, name, pops, pushes, text) {num, #name, pops, pushes, text},
    KV_STDFUNC_ROWS(KV_STDFUNC_INFO)
#undef KV_STDFUNC_INFO
};

// Taken from the array itself, so the bound used by FindStdFunc follows the list without a second
// number to maintain.
constexpr int32_t kStdFuncCount = sizeof(kStdFuncs) / sizeof(kStdFuncs[0]);
// Catches a row lost or added by accident. A deliberate new row has to raise this number too.
static_assert(kStdFuncCount == 80, "standard functions 0 to 79");

namespace detail {
// Compares each row's number with its index at compile time. The count check alone would miss two
// swapped rows: with 7 and 8 exchanged, index 7 finds number 8 and the build stops.
constexpr bool StdFuncsNumberedInOrder() {
  for (int32_t i = 0; i < kStdFuncCount; ++i)
    if (kStdFuncs[i].number != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::StdFuncsNumberedInOrder(), "row i is standard function i");

// The row of a number, nullptr outside 0 to 79.
constexpr const StdFuncInfo* FindStdFunc(int32_t number) {
  // The range test comes first, so the array is not indexed with a bad number: -1 and 80 give
  // nullptr, 79 gives the last row. The result points into static storage and is not to be freed.
  return number >= 0 && number < kStdFuncCount ? &kStdFuncs[number] : nullptr;
}

}  // namespace kiv
