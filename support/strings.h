// String utilities of the board: code page 437 case tables, padding and
// justification, word scans, escapes, number texts, network addresses and
// fixed byte fields.
//
// Strings are code page 437 bytes. Every routine takes at most the first 255
// characters of its text arguments and cuts its results to 255 characters.
// Positions are counted from 1 where a routine takes or returns one.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

constexpr std::size_t kMaxShortString = 255;

// A set of byte values, as delimiter and character-list arguments use.
using CharSet = std::bitset<256>;
CharSet ToCharSet(std::string_view s);

// ---- Case ------------------------------------------------------------------
// Code page 437 case tables: ASCII letters and the accented letters that
// have a partner in the code page.
char UpCaseChar(char c);
char LoCaseChar(char c);
// Whole strings through the national case map (ASCII letters and every
// accented lower-case letter of code page 437 that has a capital).
std::string SupCase(std::string_view s);
std::string SlowCase(std::string_view s);
std::string FirstUpper(std::string_view s);
std::string FixUserName(std::string_view s);

// ---- Trimming and spacing --------------------------------------------------
std::string Trim(std::string_view s);       // characters <= 20 hex at both ends
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string NoDoubleSpace(std::string_view s);
std::string Under2Norm(std::string_view s);
std::string Space2Dot(std::string_view s);
std::string StripLeft(std::string_view s, char ch);
std::string StripRight(std::string_view s, char ch);
std::string StripBoth(std::string_view s, char ch);

// ---- Padding and justification ---------------------------------------------
// pad 0 pads with "0", anything else with spaces; align 0 pads/cuts at the
// end, 1 at the front, other values neither; noColour measures visible
// characters only.
std::string MakeLen(std::string_view s, int32_t len, int32_t pad, int32_t align, bool noColour);
std::string LeftJust(std::string_view s, int32_t len);
std::string RightJust(std::string_view s, int32_t len);
std::string LeftJustChar(std::string_view s, int32_t len, char ch);
std::string RightJustChar(std::string_view s, int32_t len, char ch);
std::string CenterJustChar(std::string_view s, int32_t width, char ch, bool both);
std::string CenterJust(std::string_view s, int32_t width, bool exact);
std::string DotPadding(std::string_view s, int32_t len, bool flag, char ch);
std::string Dup(char ch, int32_t n);
std::string RaduCenter(std::string_view s, int32_t width);
// The first len characters when s is that long, else ch-padded in front.
std::string FixedWidth(std::string_view s, int32_t len, char ch);

// ---- Colour codes ----------------------------------------------------------
// Length of the colour code starting at 0-based index i, 0 when none starts there.
std::size_t ColourCodeLength(std::string_view s, std::size_t i);
std::size_t VisibleLength(std::string_view s);
std::string NoColorCopy(std::string_view s, int32_t start, int32_t count);

// ---- Words and values ------------------------------------------------------
int32_t WordCount(std::string_view s, const CharSet& delims, bool quotes);
std::string ExtractWord(std::string_view s, int32_t n, const CharSet& delims, bool quotes,
                        bool keepDelim);
std::string FirstWord(std::string& s, const CharSet& delims, bool quotes);
std::string LastWord(std::string_view s, const CharSet& delims, bool quotes);
void RemoveWordNr(std::string& s, int32_t n, const CharSet& delims, bool quotes);
std::string GetCommaArgument(std::string_view s, int32_t n);
std::string FirstNameOnly(std::string_view s);
std::string LastNameOnly(std::string_view s);
std::string InitialString(std::string_view s);
std::string InQuotes(std::string_view s);
std::string GetValue(std::string_view key, std::string& s, bool remove);

// ---- Replacement, filtering and insertion ----------------------------------
void Replace(std::string_view oldText, std::string_view newText, std::string& s, bool ignoreCase);
void ReplaceArray(std::string& s, std::span<const std::string> oldList,
                  std::span<const std::string> newList, bool ignoreCase);
void FilterString(std::string& s, const CharSet& allowed);
void RemoveChars(std::string& s, const CharSet& remove);
void FullInsert(std::string_view src, std::string& s, int32_t index);
void DoWrap(std::string& s, std::string& rest, int32_t width);

// ---- File names and URLs ---------------------------------------------------
// "\" and "/" both count as directory separators; an added one is "/".
std::string ForceBack(std::string_view s);
std::string NoBackSlash(std::string_view s);
std::string JustPath(std::string_view s);
std::string JustName(std::string_view s);
std::string NoExtension(std::string_view s);
std::string JustExtension(std::string_view s);
std::string RdxName(std::string_view s);
bool IsFtpUrl(std::string_view s);

// ---- Escapes ---------------------------------------------------------------
std::string SlashStr(std::string_view s);
std::string AsciiStr(std::string_view s);

// ---- Numbers ---------------------------------------------------------------
std::string FStr(int32_t n);
int32_t FVal(std::string_view s);
double StrToReal(std::string_view s);
std::string Real2Str(double r, int32_t width, int32_t decimals);
std::string HexLong(int32_t n);
std::string HexStr(int32_t n);
std::string ToHex(int32_t n);
std::string LeadingZero(int32_t n, int32_t len);
// The thousands separator of the country settings; "." until one is set.
char ThousandsSeparator();
void SetThousandsSeparator(char sep);
std::string CommaStr(int32_t n);
std::string CommaStr(int32_t n, char sep);
std::string FormatMinSec(int32_t n);
std::string Word2Time(int32_t n);
int32_t FixBaud(int32_t n);
std::string Byte2Flags(int32_t n);
std::string Byte2FlagsOff(int32_t on, int32_t off);
int32_t Str2Flags(std::string_view s);
std::string FixTime(std::string_view s);

// ---- Characters ------------------------------------------------------------
char FirstChar(std::string_view s);  // character 0 when s is empty
char LastChar(std::string_view s);   // character 0 when s is empty
// 1-based position of the last ch in s, 0 when absent.
std::size_t LastPos(std::string_view s, char ch);

// ---- Network addresses -----------------------------------------------------
struct NetAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  friend bool operator==(const NetAddress&, const NetAddress&) = default;
};
std::string AddrToString(int32_t zone, int32_t net, int32_t node, int32_t point);
std::string AddrText(const NetAddress& addr);
// Parses s into the numbers it mentions (the others keep their values), then
// sets s to the text form of the result; an empty s is only set.
void StringToAddr(std::string& s, uint16_t& zone, uint16_t& net, uint16_t& node, uint16_t& point);
void StringToAddr(std::string& s, NetAddress& addr);

// ---- Code page 437 and Unicode ---------------------------------------------
// The Unicode code point of a board character (below 128 the character
// itself).
uint32_t Cp437ToUnicode(unsigned char c);
// Board text as UTF-8.
std::string Cp437ToUtf8(std::string_view text);

// ---- Fixed byte fields -----------------------------------------------------
// Zero-terminated text in a field of field.size() bytes; bytes after the
// terminator are left as they were.
void ToFixedField(std::string_view s, std::span<uint8_t> field);
std::string FromFixedField(std::span<const uint8_t> field);

}  // namespace kiv
