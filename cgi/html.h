// Conversions between board text (code page 437) and HTML: the entity table,
// escaping, non-breaking spaces, automatic links, entity decoding and URL
// encoding. Unless noted, they take at most 255 characters of their text and
// cut their result to 255 characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

struct EntityRow {
  unsigned char code;  // the code page 437 character
  std::string_view entity;
};

// Order matters: EntitiesToText replaces row by row in this order.
inline constexpr std::array<EntityRow, 39> kEntityTable = {{
    {0x3C, "&lt;"},     {0x3E, "&gt;"},     {0x26, "&amp;"},    {0x22, "&quot;"},
    {0x80, "&Ccedil;"}, {0x81, "&uuml;"},   {0x82, "&eacute;"}, {0x83, "&acirc;"},
    {0x84, "&auml;"},   {0x85, "&agrave;"}, {0x86, "&aring;"},  {0x87, "&ccedil;"},
    {0x88, "&ecirc;"},  {0x89, "&euml;"},   {0x8A, "&egrave;"}, {0x8B, "&iuml;"},
    {0x8C, "&icirc;"},  {0x8D, "&igrave;"}, {0x8E, "&Auml;"},   {0x8F, "&Aring;"},
    {0x90, "&Eacute;"}, {0x91, "&aelig;"},  {0x92, "&AElig;"},  {0x93, "&ocirc;"},
    {0x94, "&ouml;"},   {0x95, "&ograve;"}, {0x96, "&ucirc;"},  {0x97, "&ugrave;"},
    {0x98, "&yuml;"},   {0x99, "&Ouml;"},   {0x9A, "&Uuml;"},   {0x9B, "&cent;"},
    {0xA0, "&aacute;"}, {0xA1, "&iacute;"}, {0xA2, "&oacute;"}, {0xA4, "&ntilde;"},
    {0xA3, "&uacute;"}, {0xA5, "&Ntilde;"}, {0xE1, "&szlig;"},
}};

// The Unicode code point of a code page 437 character.
uint16_t Cp437CodePoint(unsigned char c);

// The character's entity, or the character itself.
std::string EntityOf(char c);

// Percent-decodes, then writes every character outside tags as its entity.
// With keepTags a "<" that has a ">" somewhere after it opens a tag that is
// copied as it is; keepAmpersands leaves "&" unescaped.
std::string HtmlEscape(std::string_view text, bool keepTags, bool keepAmpersands);

// Percent-decodes, then turns blanks outside tags into "&nbsp;".
std::string SpacesToNbsp(std::string_view text);

// A message line as HTML (mb_htmlstring): percent escapes decoded once,
// every character that has an entity written as it except "&" (so no tag
// of the text stays a tag and its entities stay entities), other
// characters from 128 up as "&#N;" of their Unicode code point, blanks as
// "&nbsp;", then the first e-mail address and URL linked. At most 255
// characters; a link or entity that does not fit whole is left out.
std::string MessageLineHtml(std::string_view text);

// Board text as HTML text (web_escapehtml): markup characters and quotes as
// entities, characters from 128 up as "&#N;", control characters as
// blanks. At most 255 characters; an entity that does not fit whole ends
// the text.
std::string BoardTextHtml(std::string_view text);
// Whether BoardTextHtml gives text back unchanged (at most 255 characters,
// none that becomes an entity or a blank).
bool IsPlainHtmlText(std::string_view text);

// Turns the first e-mail address and the first URL into links.
std::string LinkifyText(std::string_view text);
// The word around position p (0-based; moved back to where the word starts).
std::string ExtractEmailWord(std::string_view text, size_t& p);
bool IsEmailAddress(std::string_view word);

// Replaces entities of the table by their characters.
std::string EntitiesToText(std::string_view text);

// Keeps "&", ".", "/", digits, "?", letters, "\" and "_"; writes every other
// character as "%" and two upper-case hex digits.
std::string UrlEncode(std::string_view text);

// Every "<" becomes "&lt;"; works on text of any length.
std::string EscapeLessThan(std::string_view text);

}  // namespace kiv
