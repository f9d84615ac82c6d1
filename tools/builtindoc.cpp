// builtindoc: docs/builtins.md from the built-in table (engine/builtins.def)
// and the descriptions beside it (engine/builtins.txt).
//
//   builtindoc DESCRIPTIONS OUTPUT           write the reference
//   builtindoc --check DESCRIPTIONS OUTPUT   fail when it would change
//
// The signatures come from the table, so the reference cannot fall behind
// it: a named row without a description, a description of a name the table
// does not have, or parameter names that do not fit the row's signature
// make it fail (exit status 1, one line per problem on standard error).
//
// Descriptions file:
//   # comment                      (in column 1)
//   == Family: Title               a group of the reference; Family is the
//     introduction ...             row's family in the table
//   name(param, rec: tType, ...)   one entry per named row; record and
//     description ...              array parameters may name their type
//     example:                     what follows, indented four blanks, is
//       code                       an example
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/kvc.h"
#include "engine/builtins.h"

namespace {

// One described built-in. params and types run in parallel, one element per parameter of the
// heading, with an empty type where none was given. line is the heading's line, for problem
// messages. section is an index into Document::sections and not a pointer, since that vector still
// grows while entries are read.
struct Entry {
  std::string name;
  std::vector<std::string> params, types;
  std::vector<std::string> paragraphs;
  std::vector<std::string> example;
  int line = 0;
  size_t section = 0;
};

struct Section {
  std::string family;
  std::string title;
  std::vector<std::string> intro;  // paragraphs
};

struct Document {
  std::vector<Section> sections;
  std::deque<Entry> entries;  // stable references while reading
};

// Shared by the reading and checking steps, which add to it and mostly go on, so that one run can
// report several problems; main does not get to Render unless it is empty.
std::vector<std::string> problems;

void Problem(const std::string& file, int line, const std::string& text) {
  problems.push_back(file + ":" + std::to_string(line) + ": " + text);
}

// Takes off blanks only, not tabs. In "  a b " the first other character is at 2 and the last at
// 4, so substr(2, 3) gives "a b"; a text of blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The macro makes each case return its enumerator's own spelling, which is what a "== Family:"
// line has to match. The views point at literals, so they stay valid.
std::string_view FamilyName(kiv::BuiltinFamily f) {
  switch (f) {
#define FAMILY(name) \
  case kiv::BuiltinFamily::name: return #name;
    FAMILY(Placeholder) FAMILY(NoEffect) FAMILY(Core) FAMILY(Web) FAMILY(Config) FAMILY(User)
    FAMILY(Online) FAMILY(Language) FAMILY(Area) FAMILY(FileBase) FAMILY(Files) FAMILY(Display)
    FAMILY(MsgBase) FAMILY(Strings) FAMILY(Dates) FAMILY(Sockets) FAMILY(Log)
#undef FAMILY
    case kiv::BuiltinFamily::Count: break;
  }
  return "?";
}

// Appends text to the paragraph being built (a blank line starts a new one).
void AddText(std::vector<std::string>& paragraphs, bool& fresh, const std::string& text) {
  if (fresh || paragraphs.empty()) {
    paragraphs.push_back(text);
    fresh = false;
  } else {
    paragraphs.back() += " " + text;
  }
}

bool ParseHeading(const std::string& file, int number, const std::string& line, Entry& e) {
  size_t open = line.find('(');
  e.name = Trim(line.substr(0, open));
  for (char c : e.name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      Problem(file, number, "not an entry heading: " + line);
      return false;
    }
  if (open == std::string::npos) return true;
  if (line.back() != ')') {
    Problem(file, number, "heading without its ')': " + line);
    return false;
  }
  // The text between the brackets: in "f(a, b)" open is 1 and the size 7, so four characters, "a,
  // b", are taken from position 2. "f()" gives an empty text and no parameters.
  std::stringstream params(line.substr(open + 1, line.size() - open - 2));
  std::string p;
  while (std::getline(params, p, ',')) {
    size_t colon = p.find(':');
    e.params.push_back(Trim(p.substr(0, colon)));
    // An empty string is stored when no type is named, keeping types as long as params for Check.
    e.types.push_back(colon == std::string::npos ? std::string() : Trim(p.substr(colon + 1)));
  }
  return true;
}

// Reads line by line with three pieces of state: entry, which the text goes to (null while a
// group's introduction is read), inExample, and fresh. inExample is set only while entry is not
// null, and a new group or an accepted heading clears it.
bool ReadDescriptions(const std::string& file, Document& doc) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "builtindoc: cannot read %s\n", file.c_str());
    return false;
  }
  std::string line;
  int number = 0;
  Entry* entry = nullptr;
  bool inExample = false, fresh = true;
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      // Blank lines inside an example belong to it; those left at its end are dropped after the
      // loop.
      if (inExample && entry) entry->example.push_back("");
      fresh = true;
      continue;
    }
    if (line.rfind("== ", 0) == 0) {
      size_t colon = line.find(':');
      Section s;
      // From "== Strings: Text" the family is "Strings" and the title "Text"; without a colon the
      // family serves as the title too.
      s.family = Trim(line.substr(3, colon == std::string::npos ? std::string::npos : colon - 3));
      s.title = colon == std::string::npos ? s.family : Trim(line.substr(colon + 1));
      doc.sections.push_back(s);
      entry = nullptr;
      inExample = false;
      fresh = true;
      continue;
    }
    if (line[0] != ' ') {
      Entry e;
      e.line = number;
      if (doc.sections.empty()) {
        Problem(file, number, "entry before the first '== Family: Title' line");
        return false;
      }
      e.section = doc.sections.size() - 1;
      if (!ParseHeading(file, number, line, e)) continue;
      doc.entries.push_back(e);
      entry = &doc.entries.back();
      inExample = false;
      fresh = true;
      continue;
    }
    if (line.rfind("  example:", 0) == 0 && entry) {
      inExample = true;
      continue;
    }
    if (inExample) {
      // Once an example has begun, prose cannot follow it: lines are taken as code, without their
      // first four blanks, until the next heading or group.
      if (line.rfind("    ", 0) != 0) {
        Problem(file, number, "example lines are indented by four blanks");
        continue;
      }
      entry->example.push_back(line.substr(4));
      continue;
    }
    if (entry) AddText(entry->paragraphs, fresh, Trim(line));
    else if (!doc.sections.empty()) AddText(doc.sections.back().intro, fresh, Trim(line));
  }
  for (Entry& e : doc.entries)
    while (!e.example.empty() && e.example.back().empty()) e.example.pop_back();
  return true;
}

// Makes the anchor of a heading for links: letters and digits in lower case, a blank as '-', other
// punctuation but '_' and '-' dropped. "All built-ins by name" gives "all-built-ins-by-name", the
// form Render writes out for that heading.
std::string Slug(const std::string& title) {
  std::string s;
  for (char c : title) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-') s.push_back(static_cast<char>(std::tolower(u)));
    else if (c == ' ') s.push_back('-');
  }
  return s;
}

// Checks the entries against the table; fills byName with each row's entry.
void Check(const std::string& file, const Document& doc, std::map<std::string_view, const Entry*>& byName) {
  // Rows of the Placeholder family are left out, so an entry for one is reported as unknown, and a
  // missing entry for one is not.
  std::map<std::string, const kiv::BuiltinRow*> rows;
  for (const kiv::BuiltinRow& row : kiv::kBuiltinTable)
    if (row.family != kiv::BuiltinFamily::Placeholder) rows[std::string(row.name)] = &row;
  std::set<std::string> families;
  for (const Section& s : doc.sections) families.insert(s.family);
  for (const Entry& e : doc.entries) {
    auto it = rows.find(e.name);
    if (it == rows.end()) {
      Problem(file, e.line, "'" + e.name + "' is no built-in of the table");
      continue;
    }
    const kiv::BuiltinRow& row = *it->second;
    // The first description of a name is the one kept. byName is keyed with the table's own name
    // and points into doc.entries, so doc must stay unchanged while byName is in use.
    if (byName.count(row.name)) {
      Problem(file, e.line, "'" + e.name + "' is described twice");
      continue;
    }
    byName[row.name] = &e;
    if (e.params.size() != row.signature.size())
      Problem(file, e.line, "'" + e.name + "' takes " + std::to_string(row.signature.size()) +
                                " parameters, the heading names " + std::to_string(e.params.size()));
    // Stops at the shorter of the two lists, as their sizes may differ; a difference has been
    // reported just above.
    for (size_t i = 0; i < e.params.size() && i < row.signature.size(); ++i) {
      const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(row.signature[i])));
      if (!e.types[i].empty() && letter != 'e' && letter != 'a')
        Problem(file, e.line, "'" + e.name + "': only record and array parameters name a type");
      if (e.params[i].empty()) Problem(file, e.line, "'" + e.name + "': a parameter without a name");
    }
    if (doc.sections[e.section].family != FamilyName(row.family))
      Problem(file, e.line, "'" + e.name + "' belongs to the family " + std::string(FamilyName(row.family)) +
                                ", not " + doc.sections[e.section].family);
    if (e.paragraphs.empty()) Problem(file, e.line, "'" + e.name + "' has no description");
  }
  // The other direction: rows the descriptions leave out, and families without a group.
  for (const auto& [name, row] : rows) {
    if (!byName.count(row->name)) Problem(file, 0, "built-in '" + name + "' has no description");
    if (!families.count(std::string(FamilyName(row->family))))
      Problem(file, 0, "no '== " + std::string(FamilyName(row->family)) + ": ...' group for '" + name + "'");
  }
}

// Needs at least one section, which main ensures by recording a problem for a document without
// groups.
std::string Render(const Document& doc, const std::map<std::string_view, const Entry*>& byName) {
  std::string out;
  out += "# Kivscript built-ins\n\n";
  out += "<!-- Generated by tools/builtindoc from engine/builtins.def and engine/builtins.txt;\n"
         "     edit those, not this file. -->\n\n";
  // The first group is the reference's own introduction.
  const Section& intro = doc.sections.front();
  for (const std::string& p : intro.intro) out += p + "\n\n";
  out += "## Groups\n\n";
  for (size_t i = 1; i < doc.sections.size(); ++i) {
    size_t count = 0;
    for (const Entry& e : doc.entries) count += e.section == i;
    out += "- [" + doc.sections[i].title + "](#" + Slug(doc.sections[i].title) + ") (" +
           std::to_string(count) + ")\n";
  }
  out += "- [All built-ins by name](#all-built-ins-by-name)\n\n";
  for (size_t i = 1; i < doc.sections.size(); ++i) {
    const Section& s = doc.sections[i];
    out += "## " + s.title + "\n\n";
    for (const std::string& p : s.intro) out += p + "\n\n";
    std::vector<const Entry*> entries;
    for (const Entry& e : doc.entries)
      if (e.section == i) entries.push_back(&e);
    // Sorted by name, so the order of a group's entries in the descriptions file does not affect
    // the output.
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    for (const Entry* e : entries) {
      const kiv::BuiltinRow* row = kiv::FindBuiltinByName(e->name);
      if (!row) continue;
      out += "### " + e->name + "\n\n";
      out += '`';
      out += kiv::kvc::BuiltinSignature(*row, e->params, e->types);
      out += "` (" + std::to_string(row->number) + ")\n\n";
      for (const std::string& p : e->paragraphs) out += p + "\n\n";
      if (!e->example.empty()) {
        out += "```pascal\n";
        for (const std::string& l : e->example) out += l + "\n";
        out += "```\n\n";
      }
    }
  }
  out += "## All built-ins by name\n\n";
  char letter = 0;
  // The map is sorted, so names with the same first letter are adjacent and share a line of links.
  // letter is 0 before the first name, which keeps blank lines from being put in front of it.
  for (const auto& [name, entry] : byName) {
    if (name[0] != letter) {
      if (letter) out += "\n\n";
      letter = name[0];
    } else {
      out += " · ";
    }
    out += "[`" + std::string(name) + "`](#" + Slug(std::string(name)) + ")";
  }
  out += "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool check = !args.empty() && args[0] == "--check";
  if (check) args.erase(args.begin());
  if (args.size() != 2) {
    std::fputs("usage: builtindoc [--check] DESCRIPTIONS OUTPUT\n", stderr);
    return 2;
  }
  Document doc;
  if (!ReadDescriptions(args[0], doc)) return 2;
  std::map<std::string_view, const Entry*> byName;
  if (!doc.sections.empty()) Check(args[0], doc, byName);
  else problems.push_back(args[0] + ": no groups");
  if (!problems.empty()) {
    for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 1;
  }
  const std::string text = Render(doc, byName);
  if (check) {
    std::ifstream old(args[1], std::ios::binary);
    std::stringstream have;
    // A missing or empty output file leaves this empty, which differs from the rendered text and
    // so counts as out of date.
    have << old.rdbuf();
    if (have.str() != text) {
      std::fprintf(stderr, "builtindoc: %s is not up to date; run builtindoc %s %s\n", args[1].c_str(),
                   args[0].c_str(), args[1].c_str());
      return 1;
    }
    return 0;
  }
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out << text;
  // close flushes the last bytes; testing the stream before it would miss an error on them.
  out.close();
  if (!out) {
    std::fprintf(stderr, "builtindoc: cannot write %s\n", args[1].c_str());
    return 2;
  }
  return 0;
}
