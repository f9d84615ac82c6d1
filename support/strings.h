// String utilities of the board: code page 437 case tables and the rest.
#pragma once

namespace kiv {

// Code page 437 case tables: ASCII letters and the accented letters that
// have a partner in the code page.
char UpCaseChar(char c);
char LoCaseChar(char c);

}  // namespace kiv
