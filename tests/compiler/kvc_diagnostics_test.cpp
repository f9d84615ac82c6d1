// kvc's diagnostics: each problem reported once, as file:line:column, and
// compilation going on after it so that later problems are found too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/builtins.h"
#include "compiler/kvc.h"

namespace {

// One script and the full text of the messages it must give. The comparison is of whole lists, so
// an extra follow-on message fails a row just as a missing one does.
struct Case {
  const char* name;
  const char* source;
  // In the order the compiler emits them, which need not be a sorted order of the texts. One
  // position may appear twice: the label range 2..4 overlapping 1..3 is reported at 4:21 for value
  // 2 and again for value 3.
  std::vector<std::string> diagnostics;
};

const Case kCases[] = {
    {"missing semicolon",
     "program p;\nvar i: integer;\nbegin\n  i := 1\n  writeln(i)\nend.\n",
     {"t.kvs:5:3: ';' expected"}},
    {"missing expression",
     "program p;\nvar i: integer;\nbegin\n  i := 1 + ;\nend.\n",
     {"t.kvs:4:12: expression expected"}},
    {"missing program end",
     "program p;\nbegin\n  writeln(1)\nend\n",
     {"t.kvs:5:1: '.' expected at the end of the program"}},
    {"string not closed",
     "program p;\nbegin\n  writeln('abc);\nend.\n",
     {"t.kvs:3:11: string not closed on its line"}},
    {"string not closed, the next statements checked again",
     "program p;\nvar i: integer;\nbegin\n  writeln('abc);\n  i := 1;\n  i := 'x';\n  j := 2\nend.\n",
     {"t.kvs:4:11: string not closed on its line", "t.kvs:6:3: type mismatch: cannot assign char to integer",
      "t.kvs:7:3: undeclared identifier 'j'"}},
    {"comment not closed", "program p;\n{ never closed\nbegin end.\n",
     {"t.kvs:2:1: comment not closed", "t.kvs:4:1: 'begin' expected"}},
    {"undeclared names keep their spelling",
     "program p;\nvar r: tRec;\nbegin\n  Count := 1;\n  writeln(Total)\nend.\n",
     {"t.kvs:2:8: undeclared identifier 'tRec'", "t.kvs:4:3: undeclared identifier 'Count'",
      "t.kvs:5:11: undeclared identifier 'Total'"}},
    {"type mismatches",
     "program p;\nvar i: integer; s: string; b: boolean;\nbegin\n  i := 'abc';\n"
     "  s := s + 1;\n  if i then b := 1 < 'x';\n  i := 7 div 2.0\nend.\n",
     {"t.kvs:4:3: type mismatch: cannot assign string to integer",
      "t.kvs:5:10: operator '+' cannot combine string and integer",
      "t.kvs:6:6: type mismatch: condition must be boolean, not integer",
      "t.kvs:6:20: cannot compare integer with char", "t.kvs:7:10: 'div' needs integers"}},
    {"assignment to a constant",
     "program p;\nconst Limit = 10;\nbegin\n  Limit := 5;\n  inc(Limit)\nend.\n",
     {"t.kvs:4:3: cannot assign to constant 'Limit'", "t.kvs:5:7: inc and dec take an integer variable"}},
    {"built-in argument counts and kinds",
     "program p;\nvar i: integer; r: record a: integer; end;\nbegin\n"
     "  writeln(trim('a', 'b'));\n  writeln(getparameter);\n  setbit(3, 1);\n"
     "  i := getrecsize(i);\n  getaddress(1, r)\nend.\n",
     {"t.kvs:4:11: built-in 'trim' takes 1 argument, 2 given",
      "t.kvs:5:11: built-in 'getparameter' takes 1 argument, 0 given",
      "t.kvs:6:10: variable expected for var parameter 1 of 'setbit'",
      "t.kvs:7:19: a record or array variable is needed"}},
    {"procedures have no value",
     "program p;\nvar i: integer;\nprocedure pr; begin end;\nbegin\n  i := pr;\n"
     "  i := makedebuglogentry(1, 'x');\n  i := writeln\nend.\n",
     {"t.kvs:5:8: procedure 'pr' has no value", "t.kvs:6:8: procedure 'makedebuglogentry' has no value",
      "t.kvs:7:8: procedure 'writeln' has no value"}},
    {"routine calls",
     "program p;\nvar i: integer;\nprocedure pr(var a: integer); begin a := 1 end;\n"
     "function f(a: integer): integer; begin f := a end;\nbegin\n  pr(3);\n  pr(i, i);\n"
     "  f := 3;\n  i := f('x')\nend.\n",
     {"t.kvs:6:6: variable expected for var parameter 1 of 'pr'", "t.kvs:7:3: 'pr' takes 1 argument, 2 given",
      "t.kvs:8:3: the result of 'f' can only be set inside it",
      "t.kvs:9:10: type mismatch: integer expected, char found"}},
    {"declarations",
     "program p;\ntype t = record a: integer; a: char; end;\nvar x: integer; x: char;\n"
     "  s: string[300];\n  a: array[5..1] of integer;\nprocedure later; forward;\nbegin\nend.\n",
     {"t.kvs:2:29: field 'a' is already declared in this record",
      "t.kvs:3:17: 'x' is already declared in this block", "t.kvs:4:6: string length must be 1 to 255",
      "t.kvs:5:12: bad array bounds", "t.kvs:6:11: forward routine 'later' has no body"}},
    {"records, maps and case labels",
     "program p;\ntype tP = record x: integer; end;\nvar p: tP; m: map of integer; i: integer;\n"
     "begin\n  p.y := 2;\n  i := p;\n  m := 3;\n  for p := 1 to 3 do ;\n"
     "  case i of 1: ; 1: ; end\nend.\n",
     {"t.kvs:5:5: record has no field 'y'", "t.kvs:6:3: type mismatch: cannot assign tP to integer",
      "t.kvs:7:3: a map is used through its elements, as in m[key]",
      "t.kvs:8:7: a for loop counts with an integer or char variable", "t.kvs:9:18: duplicate case label 1"}},
    {"expressions for var parameters",
     "program p;\nvar i: integer; s: string; r: record a: integer; end;\n"
     "procedure pr(var a: integer; var b: string); begin end;\nbegin\n  pr(i + 1, s);\n"
     "  pr(i, s + 'x');\n  pr((i), s);\n  stringtoaddr('1:2/3', i, i, i * 2, i);\n  getuserrecord(r, r.a)\nend.\n",
     {"t.kvs:5:6: variable expected for var parameter 1 of 'pr'",
      "t.kvs:6:9: variable expected for var parameter 2 of 'pr'",
      "t.kvs:7:6: variable expected for var parameter 1 of 'pr'",
      "t.kvs:8:31: variable expected for var parameter 4 of 'stringtoaddr'",
      "t.kvs:9:20: a record or array variable is needed"}},
    {"semicolon before else",
     "program p;\nvar i: integer;\nbegin\n  if i = 1 then i := 2; else i := 'x';\n"
     "  if i = 2 then begin i := 3 end; else\n    i := 4\nend.\n",
     {"t.kvs:4:23: ';' cannot stand before 'else'", "t.kvs:4:30: type mismatch: cannot assign char to integer",
      "t.kvs:5:33: ';' cannot stand before 'else'"}},
    {"the program's name clashes with nothing",
     "program inc;\nvar inc: integer;\nbegin\n  inc := 'x'\nend.\n",
     {"t.kvs:4:3: type mismatch: cannot assign char to integer"}},
    {"overlapping case labels name each value once",
     "program p;\nvar i: integer; c: char; b: boolean;\nbegin\n  case i of 1..3: ; 2..4, 9: ; 9: ; end;\n"
     "  case c of 'a'..'c': ; 'b', 'c': ; '''', '''': ; end;\n  case b of true: ; false: ; true: ; end;\n"
     "  case b of 1: ; 'x': ; end;\n  case 1.5 of 1: ; end\nend.\n",
     {"t.kvs:4:21: duplicate case label 2", "t.kvs:4:21: duplicate case label 3",
      "t.kvs:4:32: duplicate case label 9", "t.kvs:5:25: duplicate case label 'b'",
      "t.kvs:5:30: duplicate case label 'c'", "t.kvs:5:43: duplicate case label ''''",
      "t.kvs:6:30: duplicate case label true", "t.kvs:7:13: case label does not match the selector's type",
      "t.kvs:7:18: case label does not match the selector's type",
      "t.kvs:8:8: case selector must be an integer, a char or a boolean"}},
    {"indexing what is no string",
     "program p;\nvar i: integer;\nbegin\n  i := getyear[1];\n  i := ord(timestr(true, false)['x'])\nend.\n",
     {"t.kvs:4:15: ';' expected", "t.kvs:5:33: type mismatch: string position must be integer, not char"}},
    {"constant arithmetic",
     "program p;\nconst A = 10 div 0;\n  B = 'x' * 2;\n  C = 2147483647 + 1;\nvar s: string[300 - 400];\n"
     "begin\nend.\n",
     {"t.kvs:2:14: division by zero in a constant", "t.kvs:3:11: constant arithmetic needs numbers",
      "t.kvs:4:18: constant out of the integer range", "t.kvs:5:8: string length must be 1 to 255"}},
    {"missing include", "program p;\n{$I nothere}\nbegin end.\n",
     {"t.kvs:2:1: include file 'nothere' not found"}},
};

// Runs each row on its own, with fresh options. The checks are EXPECT rather than ASSERT, so one
// wrong row does not hide the rows after it, and the row's name is added to each failure.
TEST(KvcDiagnostics, Table) {
  for (const Case& c : kCases) {
    kiv::kvc::Options options;
    options.readFile = [](const std::string&, std::string&) { return false; };
    // The name given here is the prefix of the messages in the table; changing it means changing
    // every row.
    kiv::kvc::Result r = kiv::kvc::Compile(c.source, "t.kvs", options);
    EXPECT_FALSE(r.ok) << c.name;
    // Going on after an error serves to find more errors. It must not leave a partly built module
    // in the result that a caller could write out.
    EXPECT_TRUE(r.module.empty()) << c.name;
    // Compares count, order and wording together.
    EXPECT_EQ(r.diagnostics, c.diagnostics) << c.name;
  }
}

// Checks the order in which names are looked up, from two sides: the standard names and the
// built-in names must not overlap, and a script's own declaration must win over a built-in of the
// same name.
TEST(KvcNames, NoStandardNameHidesABuiltin) {
  // A name in both sets would make one of the two meanings unreachable from a script. The lookup
  // gives null for a name that is no built-in, which is the wanted answer for each standard name.
  for (const std::string& name : kiv::kvc::StandardNames())
    EXPECT_EQ(kiv::FindBuiltinByName(name), nullptr) << name;
  // Built-ins are found by name unless the script declares the name itself.
  kiv::kvc::Options options;
  // The listing shows which instruction a call was compiled to, so the test can tell a built-in
  // call from a call to a script routine without running anything.
  options.listing = true;
  kiv::kvc::Result r = kiv::kvc::Compile(
      "program p;\nvar x: real;\nbegin\n  x := strtoreal('.5')\nend.\n", "t.kvs", options);
  // Stops here on a failed compilation, as the search in the listing would then say nothing about
  // name lookup.
  ASSERT_TRUE(r.ok);
  // The match includes the two spaces after the mnemonic, so a change to the listing's column
  // layout breaks this line too.
  EXPECT_NE(r.listing.find("BUILTIN  131, 1"), std::string::npos) << r.listing;
  // The same options are used again, so the second listing is written as well. Its script declares
  // trim itself and calls it by that name.
  r = kiv::kvc::Compile(
      "program p;\nfunction trim(s: string): string; begin trim := s end;\nbegin\n"
      "  writeln(trim('a'))\nend.\n", "t.kvs", options);
  ASSERT_TRUE(r.ok);
  // No BUILTIN at all may appear, so this also depends on writeln being compiled to something else
  // than a BUILTIN instruction.
  EXPECT_EQ(r.listing.find("BUILTIN"), std::string::npos) << r.listing;
}

// With a limit of 5, the list holds five ordinary messages and one closing message, which makes
// six.
TEST(KvcDiagnostics, StopsAfterTheLimit) {
  std::string source = "program p;\nbegin\n";
  for (int i = 0; i < 30; ++i) source += "  x := 1;\n";
  source += "end.\n";
  kiv::kvc::Options options;
  options.maxErrors = 5;
  kiv::kvc::Result r = kiv::kvc::Compile(source, "t.kvs", options);
  // Must be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_EQ(r.diagnostics.size(), 6u);
  EXPECT_EQ(r.diagnostics.back(), "t.kvs:7:3: too many errors, giving up");
}

// A compiler that recursed once per level without a limit would run out of stack and take the
// whole test program down, so the depth must end in an ordinary message. Expressions, statements
// and types are tried separately, because each kind can nest on its own.
TEST(KvcDiagnostics, DeepNestingIsRefusedNotOverflowed) {
  // Parentheses, statements and types nested far beyond any real script.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  // These blocks are opened and never closed. The source below has a single "end." for 50000 of
  // them.
  std::string blocks;
  for (int i = 0; i < 50000; ++i) blocks += "begin ";
  std::string arrays;
  for (int i = 0; i < 20000; ++i) arrays += "array[1..2] of ";
  // Each element is joined with a std::string, so the braced list has one element type and the
  // loop can deduce it. A bare literal among them would not compile.
  for (const std::string& source :
       {"program p;\nvar i: integer;\nbegin\n  i := " + deep + "\nend.\n",
        "program p;\nbegin\n" + blocks + "\nend.\n",
        "program p;\ntype t = " + arrays + "integer;\nbegin end.\n"}) {
    kiv::kvc::Result r = kiv::kvc::Compile(source, "t.kvs");
    // Exactly one message, although the source with the open blocks would have thousands of
    // missing ends to complain about: the compiler gives up at the depth limit rather than going
    // on as it does after other errors.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    // The depth at which this happens is left open. Only the wording is fixed, not the line and
    // column before it.
    EXPECT_NE(r.diagnostics[0].find(": nested too deeply"), std::string::npos) << r.diagnostics[0];
  }
}

// Messages must carry the name and line numbers of the file they arise in, and the count must
// return to the including file afterwards.
TEST(KvcDiagnostics, IncludeErrorsNameTheirFile) {
  kiv::kvc::Options options;
  options.includeDirs.push_back("/inc");
  options.readFile = [](const std::string& path, std::string& text) {
    if (path != "/inc/decls.kvs") return false;
    text = "var a: integer;\n    b: nosuchtype;\n";
    return true;
  };
  kiv::kvc::Result r =
      kiv::kvc::Compile("program p;\n{$I decls}\nbegin\n  a := 'x'\nend.\n", "main.kvs", options);
  EXPECT_EQ(r.diagnostics,
            (std::vector<std::string>{"/inc/decls.kvs:2:8: undeclared identifier 'nosuchtype'",
                                      "main.kvs:4:3: type mismatch: cannot assign char to integer"}));
}

// The hook hands out the same text each time it is asked, so without a check for the file being
// open already the inclusion would never end.
TEST(KvcDiagnostics, IncludeOfItselfIsRefused) {
  kiv::kvc::Options options;
  options.readFile = [](const std::string& path, std::string& text) {
    if (path != "self.kvs") return false;
    text = "{$I self.kvs}\n";
    return true;
  };
  kiv::kvc::Result r = kiv::kvc::Compile("program p;\n{$I self.kvs}\nbegin end.\n", "main.kvs", options);
  // The position is the directive inside self.kvs, not the first one in main.kvs, which is
  // legitimate. The rest of the main script must add no message.
  EXPECT_EQ(r.diagnostics, (std::vector<std::string>{"self.kvs:1:1: file 'self.kvs' includes itself"}));
}

}  // namespace
