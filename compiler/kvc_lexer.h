// Kivscript tokens and the lexer of the compiler kvc. The lexer reads one
// source text and hands out tokens with their file, line and column;
// include directives ({$I name}) are reported as tokens so that the
// compiler can open the named file and lex it in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::kvc {

enum class Tok : uint8_t {
  End,       // end of the text
  Ident,     // identifier (text in lower case)
  Integer,   // integer literal (value)
  RealLit,   // real literal (real)
  String,    // string literal of any length but 1 (text)
  CharLit,   // literal of one character (text)
  Include,   // {$I name} (text = name)
  Error,     // a character or literal the lexer cannot read (text = message)
  // punctuation
  Plus, Minus, Star, Slash, Eq, Ne, Lt, Le, Gt, Ge, Assign, Colon, Semicolon,
  Comma, Dot, DotDot, LParen, RParen, LBracket, RBracket,
  // keywords
  KwAnd, KwArray, KwBegin, KwCase, KwConst, KwDiv, KwDo, KwDownto, KwElse, KwEnd,
  KwFor, KwForward, KwFunction, KwIf, KwMap, KwMod, KwNot, KwOf, KwOr, KwProcedure,
  KwProgram, KwRecord, KwRepeat, KwString, KwThen, KwTo, KwType, KwUntil, KwVar, KwWhile, KwWith,
};

struct Pos {
  int fileIndex = 0;  // into the compiler's list of file names
  int line = 1;
  int column = 1;
};

struct Token {
  Tok kind = Tok::End;
  Pos pos;
  std::string text;
  std::string spelling;  // an identifier as written
  int64_t value = 0;
  long double real = 0;
};

// The lexer's message for a string literal that its line does not close.
inline constexpr std::string_view kUnclosedString = "string not closed on its line";

// The spelling of a token kind for messages ("';'", "'begin'", "identifier").
std::string TokName(Tok kind);

class Lexer {
 public:
  Lexer(std::string_view text, int fileIndex);
  Token Next();

 private:
  int Peek(size_t ahead = 0) const;
  void Advance();
  void SkipBlanksAndComments(Token& pending, bool& havePending);
  Token Make(Tok kind, Pos pos) const;

  std::string_view text_;
  size_t at_ = 0;
  Pos pos_;
};

}  // namespace kiv::kvc
