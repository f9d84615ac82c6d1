#include "board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "bbsdata/config.h"
#include "engine/builtins.h"

namespace kivtest {

// Each text takes a new slot, even a repeated one: the first goes to 10, the next to 11.
int32_t PageScript::Slot(const std::string& text) {
  m_.AddString(nextSlot_, text);
  return nextSlot_++;
}

PageScript& PageScript::Text(const std::string& text) {
  m_.Emit(kiv::Op::LDC, 0, Slot(text));
  m_.Emit(kiv::Op::WRITES);
  return *this;
}

PageScript& PageScript::Line() {
  m_.Emit(kiv::Op::WRITELN);
  return *this;
}

// An argument list {"a", 5} gives the call site "si". Strings and integers both go through LDC, as
// a slot number or as the value itself, so the letter is what records the difference. An unknown
// name aborts the test program.
PageScript& PageScript::Call(std::string_view builtin, const std::vector<Arg>& args) {
  const kiv::BuiltinRow* row = kiv::FindBuiltinByName(builtin);
  if (row == nullptr) std::abort();
  std::string site;
  for (const Arg& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) {
      m_.Emit(kiv::Op::LDC, 0, Slot(*s));
      site += 's';
    } else {
      m_.Emit(kiv::Op::LDC, 0, std::get<int32_t>(a));
      site += 'i';
    }
  }
  m_.Emit(kiv::Op::BUILTIN, static_cast<int16_t>(row->number), m_.AddCallSite(site));
  // Only a function's result is written, with the write that fits its type; a result type without
  // a case aborts.
  if (row->kind == kiv::BuiltinKind::Func) {
    switch (row->result) {
      case kiv::BuiltinResult::String:
        m_.Emit(kiv::Op::WRITES);
        break;
      case kiv::BuiltinResult::Integer:
        m_.Emit(kiv::Op::WRITE, 0, kiv::kTypeInteger);
        break;
      case kiv::BuiltinResult::Boolean:
        m_.Emit(kiv::Op::WRITE, 0, kiv::kTypeBoolean);
        break;
      case kiv::BuiltinResult::Char:
        m_.Emit(kiv::Op::WRITE, 0, kiv::kTypeChar);
        break;
      default:
        std::abort();
    }
  }
  return *this;
}

PageScript& PageScript::DivideByZero() {
  m_.Emit(kiv::Op::LDC, 0, 1);
  m_.Emit(kiv::Op::LDC, 0, 0);
  m_.Emit(kiv::Op::DIVI);
  return *this;
}

// Appends HALT, so it belongs after the last step.
std::string PageScript::Bytes() {
  m_.Emit(kiv::Op::HALT);
  std::vector<std::byte> image = m_.Build();
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

Board::Board(const std::string& scrPath) {
  ::mkdir(Scripts().c_str(), 0755);
  kiv::ConfigRecord ra;
  ra.SetStr(kiv::ConfigRecord::kSystemName, "Test Board");
  ra.SetStr(kiv::ConfigRecord::kSysPath, dir_.path());
  ra.SetStr(kiv::ConfigRecord::kMsgBasePath, dir_.path() + "/msgbase");
  kiv::ConfigExtRecord ext;
  ext.SetStr(kiv::ConfigExtRecord::kScrPath, scrPath.empty()  ? Scripts()
                                             : scrPath == "-" ? std::string()
                                                              : scrPath);
  ext.SetStr(kiv::ConfigExtRecord::kHtmlPath, dir_.path() + "/html/");
  auto text = [](std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  WriteFile(dir_ / "config.ra", text(ra.Bytes()));
  WriteFile(dir_ / "config.kiv", text(ext.Bytes()));
}

void Board::AddScript(const std::string& name, const std::string& bytes) {
  WriteFile(Scripts() + name, bytes);
}

void Board::RemoveFile(const std::string& name) { std::remove((dir_ / name).c_str()); }

std::vector<std::string> Board::CgiEnv(const std::string& query) const {
  return {"KIVWEB=" + dir_.path(), "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=localhost",
          "SERVER_SOFTWARE=test", "QUERY_STRING=" + query};
}

ChildResult Board::Cgi(const std::string& query, const std::string& body,
                       const std::string& contentLength,
                       const std::vector<std::string>& env) const {
  std::vector<std::string> all = CgiEnv(query);
  // A given length wins over the real size, so a 28-byte body can be announced as 24; a length
  // with an empty body still makes a POST.
  if (!body.empty() || !contentLength.empty()) {
    all.push_back("REQUEST_METHOD=POST");
    all.push_back("CONTENT_LENGTH=" +
                  (contentLength.empty() ? std::to_string(body.size()) : contentLength));
  } else {
    all.push_back("REQUEST_METHOD=GET");
  }
  all.insert(all.end(), env.begin(), env.end());
  return RunProgram({KIVWEB_BIN_DIR "/kivweb"}, all, body, dir_.path());
}

ChildResult Board::Console(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) const {
  std::vector<std::string> argv{KIVWEB_BIN_DIR "/kivweb"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, "", dir_.path());
}

// Cuts at the first empty line, and the head keeps its last line end: "A: b\r\n\r\nhi" gives "A:
// b\r\n" and "hi". Without an empty line everything counts as body.
Response SplitResponse(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {"", out};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

std::string MainLinePageHeader(const std::string& status) {
  return (status.empty() ? std::string() : "Status: " + status + "\r\n") +
         "Content-Security-Policy: default-src 'self'; script-src 'none'; object-src 'none'; "
         "frame-ancestors 'none'; form-action 'self'; base-uri 'none'\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: same-origin\r\n"
         "Cache-Control: no-store\r\n"
         "Content-type: text/html; charset=utf-8\r\n\r\n";
}

}  // namespace kivtest
