// The lexer of kvc.
#include "compiler/kvc_lexer.h"

#include <array>
#include <cctype>
#include <cmath>
#include <utility>

namespace kiv::kvc {

namespace {

// Turns program text into tokens, one per call of Next, which first has blanks and comments
// skipped and then picks the kind of token from the next character. All reading goes through Peek
// and Advance, which share the read position, so Advance can keep line and column in step with it.
// An include directive is found while comments are skipped and is handed out as a token of its
// own. Bad input does not stop the lexer: it comes back as an error token with the message in its
// text, and the following call reads on from there.
struct Keyword {
  std::string_view text;
  Tok kind;
};
// Next compares these with a word already in lower case, so an entry containing a capital would
// never match. TokName searches the same table to name keywords in messages.
constexpr std::array kKeywords = {
    Keyword{"and", Tok::KwAnd},         Keyword{"array", Tok::KwArray},
    Keyword{"begin", Tok::KwBegin},     Keyword{"case", Tok::KwCase},
    Keyword{"const", Tok::KwConst},     Keyword{"div", Tok::KwDiv},
    Keyword{"do", Tok::KwDo},           Keyword{"downto", Tok::KwDownto},
    Keyword{"else", Tok::KwElse},       Keyword{"end", Tok::KwEnd},
    Keyword{"for", Tok::KwFor},         Keyword{"forward", Tok::KwForward},
    Keyword{"function", Tok::KwFunction}, Keyword{"if", Tok::KwIf},
    Keyword{"map", Tok::KwMap},         Keyword{"mod", Tok::KwMod},
    Keyword{"not", Tok::KwNot},         Keyword{"of", Tok::KwOf},
    Keyword{"or", Tok::KwOr},           Keyword{"procedure", Tok::KwProcedure},
    Keyword{"program", Tok::KwProgram}, Keyword{"record", Tok::KwRecord},
    Keyword{"repeat", Tok::KwRepeat},   Keyword{"string", Tok::KwString},
    Keyword{"then", Tok::KwThen},       Keyword{"to", Tok::KwTo},
    Keyword{"type", Tok::KwType},       Keyword{"until", Tok::KwUntil},
    Keyword{"var", Tok::KwVar},         Keyword{"while", Tok::KwWhile},
    Keyword{"with", Tok::KwWith},
};

// Both tests take a value from Peek: a byte from 0 to 255, or -1 at the end of the text, which
// belongs to neither class and so ends an identifier.
bool IsIdentStart(int c) { return std::isalpha(c) || c == '_'; }
bool IsIdentChar(int c) { return std::isalnum(c) || c == '_'; }

}  // namespace

// Gives the wording for messages. Keywords are left to the table search after the switch, so a new
// one needs no case here.
std::string TokName(Tok kind) {
  switch (kind) {
    case Tok::End: return "end of file";
    case Tok::Ident: return "identifier";
    case Tok::Integer: return "integer";
    case Tok::RealLit: return "real number";
    // The two kinds differ only in the literal's length, so a message calls both a string.
    case Tok::String: case Tok::CharLit: return "string";
    case Tok::Include: return "include directive";
    case Tok::Error: return "invalid character";
    case Tok::Plus: return "'+'";
    case Tok::Minus: return "'-'";
    case Tok::Star: return "'*'";
    case Tok::Slash: return "'/'";
    case Tok::Eq: return "'='";
    case Tok::Ne: return "'<>'";
    case Tok::Lt: return "'<'";
    case Tok::Le: return "'<='";
    case Tok::Gt: return "'>'";
    case Tok::Ge: return "'>='";
    case Tok::Assign: return "':='";
    case Tok::Colon: return "':'";
    case Tok::Semicolon: return "';'";
    case Tok::Comma: return "','";
    case Tok::Dot: return "'.'";
    case Tok::DotDot: return "'..'";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::LBracket: return "'['";
    case Tok::RBracket: return "']'";
    default: break;
  }
  for (const Keyword& k : kKeywords)
    if (k.kind == kind) {
      std::string quoted(1, '\'');
      quoted.append(k.text);
      quoted.push_back('\'');
      return quoted;
    }
  return "token";
}

Lexer::Lexer(std::string_view text, int fileIndex) : text_(text) {
  pos_.fileIndex = fileIndex;
  // Editors may put a UTF-8 byte-order mark in front of the text.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
}

// Bytes are widened as unsigned, so byte 255 stays distinct from the -1 that means end of text,
// and the character class functions get values they accept.
int Lexer::Peek(size_t ahead) const {
  return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : -1;
}

// Columns count bytes, and only a line feed starts a new line; a carriage return just takes up a
// column. At the end of the text the call does nothing.
void Lexer::Advance() {
  if (at_ >= text_.size()) return;
  if (text_[at_] == '\n') {
    ++pos_.line;
    pos_.column = 1;
  } else {
    ++pos_.column;
  }
  ++at_;
}

Token Lexer::Make(Tok kind, Pos pos) const {
  Token t;
  t.kind = kind;
  t.pos = pos;
  return t;
}

// Skips blanks and comments. A {$I name} directive or an unterminated
// comment becomes the pending token.
void Lexer::SkipBlanksAndComments(Token& pending, bool& havePending) {
  for (;;) {
    int c = Peek();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      Advance();
    } else if (c == '/' && Peek(1) == '/') {
      while (Peek() != -1 && Peek() != '\n') Advance();
    } else if (c == '{' || (c == '(' && Peek(1) == '*')) {
      Pos start = pos_;
      bool brace = c == '{';
      Advance();
      // The star of the opening pair is consumed too; otherwise "(*)" would count as a closed
      // comment.
      if (!brace) Advance();
      std::string body;
      bool closed = false;
      // Only the closer that matches the opener ends the comment, and openers inside it are plain
      // text, so comments do not nest.
      while (Peek() != -1) {
        if (brace && Peek() == '}') {
          Advance();
          closed = true;
          break;
        }
        if (!brace && Peek() == '*' && Peek(1) == ')') {
          Advance();
          Advance();
          closed = true;
          break;
        }
        body.push_back(static_cast<char>(Peek()));
        Advance();
      }
      if (!closed) {
        pending = Make(Tok::Error, start);
        pending.text = "comment not closed";
        havePending = true;
        return;
      }
      // The letter must be followed by a blank or by nothing, so a comment starting with "$ifdef"
      // stays a comment.
      if (body.size() >= 2 && body[0] == '$' && (body[1] == 'i' || body[1] == 'I') &&
          (body.size() == 2 || body[2] == ' ' || body[2] == '\t')) {
        // Trims the name on both sides: for the body "$I  a.inc " b becomes 4 and e becomes 9,
        // leaving "a.inc". A directive without a name gives an empty text.
        size_t b = 2;
        while (b < body.size() && (body[b] == ' ' || body[b] == '\t')) ++b;
        size_t e = body.size();
        while (e > b && (body[e - 1] == ' ' || body[e - 1] == '\t' || body[e - 1] == '\r' ||
                         body[e - 1] == '\n'))
          --e;
        pending = Make(Tok::Include, start);
        pending.text = body.substr(b, e - b);
        havePending = true;
        return;
      }
    } else {
      return;
    }
  }
}

Token Lexer::Next() {
  Token pending;
  bool havePending = false;
  SkipBlanksAndComments(pending, havePending);
  if (havePending) return pending;
  Pos start = pos_;
  int c = Peek();
  // Nothing is consumed here, so further calls keep returning the end token.
  if (c == -1) return Make(Tok::End, start);

  if (IsIdentStart(c)) {
    std::string word, spelling;
    // The lower-case copy makes keywords and identifiers independent of case; the spelling keeps
    // the source's own letters.
    while (IsIdentChar(Peek())) {
      spelling.push_back(static_cast<char>(Peek()));
      word.push_back(static_cast<char>(std::tolower(Peek())));
      Advance();
    }
    for (const Keyword& k : kKeywords)
      if (k.text == word) return Make(k.kind, start);
    Token t = Make(Tok::Ident, start);
    t.text = std::move(word);
    t.spelling = std::move(spelling);
    return t;
  }

  if (std::isdigit(c) || c == '$') {
    Token t = Make(Tok::Integer, start);
    bool overflow = false;
    int64_t v = 0;
    if (c == '$') {
      Advance();
      if (!std::isxdigit(Peek())) {
        t.kind = Tok::Error;
        t.text = "hexadecimal digits expected after '$'";
        return t;
      }
      while (std::isxdigit(Peek())) {
        int d = std::isdigit(Peek()) ? Peek() - '0' : std::tolower(Peek()) - 'a' + 10;
        v = v * 16 + d;
        // Resetting v keeps it from overflowing while the remaining digits are still consumed, so
        // the error covers the whole number.
        if (v > 0xffffffffLL) overflow = true, v = 0;
        Advance();
      }
      if (overflow) {
        t.kind = Tok::Error;
        t.text = "hexadecimal number too large";
        return t;
      }
      // The 32 bits are reinterpreted as signed: $FFFFFFFF gives -1 and $7FFFFFFF gives
      // 2147483647.
      t.value = static_cast<int32_t>(static_cast<uint32_t>(v));
      return t;
    }
    std::string digits;
    while (std::isdigit(Peek())) {
      digits.push_back(static_cast<char>(Peek()));
      Advance();
    }
    bool isReal = false;
    // A digit must follow the dot, so that "1..5" is read as 1, the range sign and 5.
    if (Peek() == '.' && std::isdigit(Peek(1))) {
      isReal = true;
      digits.push_back('.');
      Advance();
      while (std::isdigit(Peek())) {
        digits.push_back(static_cast<char>(Peek()));
        Advance();
      }
    }
    // Without a digit after the "e" and its optional sign, the letter is left for the next token:
    // "2e" is the integer 2 and then an identifier. An exponent alone makes a number real, as in
    // "1e5".
    if ((Peek() == 'e' || Peek() == 'E') &&
        (std::isdigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && std::isdigit(Peek(2))))) {
      isReal = true;
      digits.push_back('e');
      Advance();
      if (Peek() == '+' || Peek() == '-') {
        digits.push_back(static_cast<char>(Peek()));
        Advance();
      }
      while (std::isdigit(Peek())) {
        digits.push_back(static_cast<char>(Peek()));
        Advance();
      }
    }
    if (isReal) {
      t.kind = Tok::RealLit;
      t.real = std::strtold(digits.c_str(), nullptr);
      if (!std::isfinite(t.real)) {
        t.kind = Tok::Error;
        t.text = "real number too large";
      }
      return t;
    }
    for (char d : digits) {
      v = v * 10 + (d - '0');
      if (v > 2147483648LL) overflow = true, v = 0;
    }
    if (overflow) {
      t.kind = Tok::Error;
      t.text = "integer too large";
      return t;
    }
    t.value = v;  // 2147483648 is only valid after a minus sign
    return t;
  }

  // Adjacent quoted parts and character codes join into one token: 'ab'#13#10 is a string of four
  // characters.
  if (c == '\'' || c == '#') {
    std::string text;
    for (;;) {
      if (Peek() == '\'') {
        Advance();
        for (;;) {
          int d = Peek();
          // The line break stays unread, so the next token is looked for from the end of this
          // line.
          if (d == -1 || d == '\n' || d == '\r') {
            Token t = Make(Tok::Error, start);
            t.text = kUnclosedString;
            return t;
          }
          Advance();
          if (d == '\'') {
            // A doubled quote stands for one quote inside the literal: 'it''s' has four
            // characters.
            if (Peek() == '\'') {
              text.push_back('\'');
              Advance();
              continue;
            }
            break;
          }
          text.push_back(static_cast<char>(d));
        }
      } else if (Peek() == '#') {
        Advance();
        int64_t code = 0;
        bool any = false;
        if (Peek() == '$') {
          Advance();
          // Stopping once the code reaches 1000 bounds the value however many digits follow; it is
          // already far enough above 255 to be rejected below.
          while (std::isxdigit(Peek()) && code < 1000) {
            code = code * 16 + (std::isdigit(Peek()) ? Peek() - '0' : std::tolower(Peek()) - 'a' + 10);
            any = true;
            Advance();
          }
        } else {
          while (std::isdigit(Peek()) && code < 1000) {
            code = code * 10 + (Peek() - '0');
            any = true;
            Advance();
          }
        }
        if (!any || code > 255) {
          Token t = Make(Tok::Error, start);
          t.text = "character code 0 to 255 expected after '#'";
          return t;
        }
        text.push_back(static_cast<char>(code));
      } else {
        break;
      }
    }
    // The length after joining decides the kind: 'a' and #65 are characters, while '' and 'ab' are
    // strings.
    Token t = Make(text.size() == 1 ? Tok::CharLit : Tok::String, start);
    t.text = std::move(text);
    return t;
  }

  // The character is consumed before it is examined, so even an unknown one moves the lexer
  // forward and cannot be returned forever.
  Advance();
  auto two = [&](int next, Tok yes, Tok no) {
    if (Peek() == next) {
      Advance();
      return Make(yes, start);
    }
    return Make(no, start);
  };
  switch (c) {
    case '+': return Make(Tok::Plus, start);
    case '-': return Make(Tok::Minus, start);
    case '*': return Make(Tok::Star, start);
    case '/': return Make(Tok::Slash, start);
    case '=': return Make(Tok::Eq, start);
    // Two different characters can follow here, so '>' is tested before the helper tries '='.
    case '<':
      if (Peek() == '>') {
        Advance();
        return Make(Tok::Ne, start);
      }
      return two('=', Tok::Le, Tok::Lt);
    case '>': return two('=', Tok::Ge, Tok::Gt);
    case ':': return two('=', Tok::Assign, Tok::Colon);
    case ';': return Make(Tok::Semicolon, start);
    case ',': return Make(Tok::Comma, start);
    case '.': return two('.', Tok::DotDot, Tok::Dot);
    case '(': return Make(Tok::LParen, start);
    case ')': return Make(Tok::RParen, start);
    case '[': return Make(Tok::LBracket, start);
    case ']': return Make(Tok::RBracket, start);
    default: break;
  }
  Token t = Make(Tok::Error, start);
  // Printable ASCII is quoted in the message; other bytes are given by number, so a control
  // character does not end up in the output.
  if (c >= 32 && c < 127)
  {
    t.text = "unexpected character '";
    t.text.push_back(static_cast<char>(c));
    t.text.push_back('\'');
  }
  else
    t.text = "unexpected character (code " + std::to_string(c) + ")";
  return t;
}

}  // namespace kiv::kvc
