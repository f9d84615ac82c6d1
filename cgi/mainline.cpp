#include "cgi/mainline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/displaycodes.h"
#include "bbsdata/families.h"
#include "bbsdata/session.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "cgi/fastcgi.h"
#include "cgi/html.h"
#include "cgi/login.h"
#include "cgi/msgbase_web.h"
#include "cgi/socket_builtins.h"
#include "cgi/web_builtins.h"
#include "engine/gate.h"
#include "engine/runner.h"
#include "msgbase/posting.h"
#include "platform/cpulimit.h"
#include "platform/fileobj.h"
#include "platform/log.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

const RequestLocal<std::unique_ptr<WebRequest>> gRequest;
// Script runs in progress: a run started by a running script nests.
const RequestLocal<int> gRunDepth;

std::unique_ptr<WebRequest>& RequestSlot() { return *gRequest; }

bool NonEmptyEnv(const char* name) {
  const char* v = RequestVariable(name);
  return v != nullptr && *v != '\0';
}

// Console text ends its lines with a line feed; the web response with CR LF.
void ConsoleLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  CurrentRequest().Write(line);
}

void WriteToResponse(void* response, std::string_view text, bool newline) {
  auto& r = *static_cast<ResponseWriter*>(response);
  if (newline)
    r.WriteLine(text);
  else
    r.Write(text);
}

// A run writes into the current request's response without looking the
// request up for every text; a command-line run's lines go to the console.
OutputSink ScriptOutputSink() {
  if (CommandLineModeFlag()) return {};
  return {&CurrentRequest().Response(), WriteToResponse};
}

// The session's output hook. Text without a newline goes out unchanged in both modes; the mode
// matters just for the line ending.
void WriteScriptOutput(std::string_view text, bool newline) {
  WebRequest& request = CurrentRequest();
  if (!newline) {
    request.Write(text);
  } else if (CommandLineModeFlag()) {
    ConsoleLine(text);
  } else {
    request.WriteLine(text);
  }
}

void PageLines(std::initializer_list<std::string_view> lines) {
  WebRequest& request = CurrentRequest();
  for (std::string_view line : lines) request.WriteLine(line);
}

// Modules are looked up in the current language's script directory.
void SetScriptDirectory(std::string_view directory) {
  // Takes effect at the next RunScript, which copies the directory from the language record into
  // the run context.
  Session().language.SetStr(LanguageRecord::kScriptDirectory, directory);
}

// The header lines every page of the program sends, the same as the
// default site's pages: no scripts, no framing, no sniffing, no caching.
void SendSecurityHeaders(WebRequest& request) {
  request.WriteHeaderLine("Content-Security-Policy:", kContentSecurityPolicy);
  request.WriteHeaderLine("X-Content-Type-Options:", "nosniff");
  request.WriteHeaderLine("X-Frame-Options:", "DENY");
  request.WriteHeaderLine("Referrer-Policy:", "same-origin");
  request.WriteHeaderLine("Cache-Control:", "no-store");
}

// Starts a page of the main line: the status line when one is given and
// the security headers, unless a script has begun the response already.
void StartPage(std::string_view status) {
  WebRequest& request = CurrentRequest();
  if (!request.Response().HeaderSent()) {
    if (!status.empty()) request.WriteHeaderLine("Status:", status);
    SendSecurityHeaders(request);
  }
  request.SendHeader(kPageType);
}

std::string_view ErrorStatus(int32_t code) {
  switch (code) {
    case kErrorConfiguration:
      return kStatusServerError;
    case kErrorAccessDenied:
      return "403 Forbidden";
    case kErrorScriptNotFound:
      return kStatusNotFound;
    default:
      return {};
  }
}

// A request the program does not serve gets a status and one line of
// plain text, never an empty response.
void ShowStatusText(std::string_view status, std::string_view text,
                    std::string_view allow = {}) {
  WebRequest& request = CurrentRequest();
  if (!request.Response().HeaderSent()) {
    request.WriteHeaderLine("Status:", status);
    if (!allow.empty()) request.WriteHeaderLine("Allow:", allow);
    SendSecurityHeaders(request);
  }
  request.SendHeader("text/plain; charset=utf-8");
  request.WriteLine(text);
}

// The scripts the host runs itself (the login steps, the error page and the
// user support of the user base) are no pages: a request cannot name them.
bool IsFixedScript(std::string_view name) {
  std::string filtered;
  for (char c : name)
    if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z'))
      filtered += LoCaseChar(c);
  for (std::string_view fixed :
       {kLoginScript, kLogoutScript, kErrorScript, kGetCredsScript, kUserSupportModule})
    if (filtered == fixed) return true;
  return false;
}

// The last part of a path: what a visitor may see of a board file or
// directory.
std::string FileNameOnly(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A file the program cannot do without, in a web request: the report is a
// page naming the file but not where it lies (the log has the path).
void WriteErrorReportPage(std::string_view message, std::string_view fileName, int32_t code) {
  StartPage(kStatusServerError);
  const std::string bullet = PageText("\xFE");
  const std::string access = "      " + bullet + " Error #" + FStr(code) +
                             " occured while accessing " + PageText(FileNameOnly(fileName)) +
                             "<BR>";
  const std::string what = "      " + bullet + " " + PageText(message);
  PageLines({"", "", "<HTML>", "  <BODY>", "    <B>", access, what, "    </B>", "  </BODY>",
             "</HTML>"});
  CurrentRequest().Flush();
  // The process ends after the report: a FastCGI request is ended first.
  CurrentRequest().Response().Finish();
}

// The script the request runs, for the log line of a stopped request.
std::string RequestedScript() {
  std::string script = CurrentRequest().GetField("script", true);
  for (char& c : script)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return script.empty() ? std::string("(none)") : script;
}

std::string CpuLimitLogLine() {
  return "CPU-time limit of " + FStr(CpuLimitSeconds()) + " s reached by script " +
         RequestedScript() + ": request stopped";
}

// The hard stop: the request went on past the limit and its grace. Runs in
// the signal handler; the process ends right after it, and a backend that
// hangs in here is ended by the alarm.
void OnCpuHardStop() {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(5);
  LogEntry('!', CpuLimitLogLine() + " (it did not stop when asked)");
  std::unique_ptr<WebRequest>* slot = gRequest.Peek();
  if (slot == nullptr || !*slot) return;
  StartPage(kStatusServerError);
  ResponseWriter& response = (*slot)->Response();
  response.Write(
      "<!DOCTYPE html>\r\n<html><head><title>Error</title></head><body><p>This page stopped: "
      "it ran longer than the time a page may take.</p></body></html>\r\n");
  response.Flush();
  response.Finish();
}

// The fatal-error report writes to standard output past the response: what
// the response has committed (its header lines) goes out first.
void WriteCommittedBeforeFatalReport() {
  std::unique_ptr<WebRequest>* slot = gRequest.Peek();
  if (slot != nullptr && *slot) (*slot)->Response().FlushCommitted();
}

constexpr std::string_view kBanner = "KIVWEB; CGI interface to KivBBS, Version ";
constexpr std::string_view kProductLine = "The web gateway of the KivBBS bulletin-board system";

}  // namespace

// ---- The request of the current context ------------------------------------

WebRequest& CurrentRequest() {
  // The slot is held by reference, so a request created here stays for later callers. After
  // DestroyCurrentRequest the next call builds a fresh one from the environment.
  std::unique_ptr<WebRequest>& slot = RequestSlot();
  if (!slot) slot = CreateWebRequest("");
  return *slot;
}

// The previous request is destroyed by the assignment, so a reference obtained earlier from
// CurrentRequest must not be used afterwards.
void ReplaceCurrentRequest(std::unique_ptr<WebRequest> request) {
  RequestSlot() = std::move(request);
}

void DestroyCurrentRequest() { RequestSlot().reset(); }

bool& CommandLineModeFlag() {
  static bool commandLine = false;
  return commandLine;
}

// ---- Operations ------------------------------------------------------------

RunResult RunScript(std::string_view name, std::string_view parameters, bool filter, bool addPath) {
  int& depth = *gRunDepth;
  if (depth >= kMaxNestedRuns) return {false, kRunNoMemory, std::string(kNestedRunsText)};
  // A run started from a running script leaves the run context as it found
  // it: the runner reads the outer run's outcome from there once it ends, so
  // an inner failure must not become the outer run's.
  RunContext& context = ProcessRunContext();
  context.scriptDirectory = Session().language.ScriptDirectory();
  const int32_t outerCode = context.errorCode;
  const std::string outerText = context.errorText;
  ++depth;
  RunResult result = RunNamedScript(name, parameters, filter, addPath);
  --depth;
  context.errorCode = outerCode;
  context.errorText = outerText;
  return result;
}

bool IsCgiRequest() {
  for (const char* name : {"HTTP_HOST", "CONTENT_LENGTH", "HTTP_CONNECTION", "SERVER_NAME",
                           "SERVER_PORT", "SERVER_SOFTWARE"})
    if (NonEmptyEnv(name)) return true;
  return false;
}

bool LoadConfiguration(WebRequest& /*request*/, bool cgiMode) {
  ConfigLoadResult result = LoadConfiguration(cgiMode);
  SetScriptDirectory(result.scriptDirectory);
  if (!result.loaded) {
    // Without the configuration there is no system log yet: the path goes
    // to the web server's error log.
    LogEntry('!', "Unable to read \"" + result.errorPath + "\"");
    std::fprintf(stderr, "kivweb: unable to read \"%s\"\n", result.errorPath.c_str());
    ShowErrorPage(kErrorConfiguration, result.errorText);
    return false;
  }
  for (const std::string& warning : result.warnings) ConsoleLine(warning);
  return true;
}

bool RequireField(std::string_view name, std::string_view message, size_t maxLength,
                  std::string& value) {
  value = CurrentRequest().GetField(name, true);
  // The cut comes before the emptiness test, and a value of exactly maxLength characters is kept
  // whole.
  if (value.size() > maxLength) value.resize(maxLength);
  if (!value.empty()) return true;
  // The response is already written when false is returned, so callers just return without adding
  // a page of their own.
  ShowMessagePage(message);
  return false;
}

bool RequireNumberField(std::string_view name, std::string_view message, int32_t& value) {
  std::string text;
  if (!RequireField(name, message, kWebStringMax, text)) return false;
  // Text that is present but no number passes as 0: "action=abc" gives 0, which DispatchAction
  // matches to no case, while an empty field shows the message page.
  value = FVal(text);
  return true;
}

void ShowMessagePage(std::string_view message) {
  StartPage("400 Bad Request");
  const std::string body = "      " + PageText(message);
  PageLines({"", "", "<HTML>", "  <BODY>", "    <B>", body, "    </B>", "  </BODY>", "</HTML>"});
}

// The views refer to string literals, so they stay valid for as long as the caller keeps them.
std::string_view ErrorCodeText(int32_t code) {
  switch (code) {
    case kErrorUnknownUser:
      return "Unknown user";
    case kErrorInvalidPassword:
      return "Invalid password";
    case kErrorConfiguration:
      return "Unable to read configuration files";
    case kErrorAccessDenied:
      return "Access denied";
    case kErrorScriptNotFound:
      return "Unable to find specified script";
    default:
      return "(unknown error string)";
  }
}

void ShowErrorPage(int32_t code, std::string_view extra) {
  ShowErrorPage(code, extra, ErrorStatus(code));
}

void ShowErrorPage(int32_t code, std::string_view extra, std::string_view status) {
  // A request stopped by its CPU-time limit still gets its error page.
  LetRunsFinish();
  StartPage(status);
  const std::string parameters = FStr(code) + " " + std::string(extra);
  RunResult run = RunScript(kErrorScript, parameters, true, true);
  if (run.success) return;
  const std::string error =
      "      KivWEB error: #" + FStr(code) + " - " + PageText(ErrorCodeText(code)) + "<BR>";
  const std::string extraLine = "      Extra error msg: " + PageText(extra) + "<BR>";
  const std::string pathLine =
      "      Kivscript script path: \"" + PageText(FileNameOnly(Config().scrPath)) + "\"<BR>";
  const std::string codeLine = "      KscError = " + FStr(run.errorCode) + "<BR>";
  const std::string textLine = "      KscErrorStr = " + PageText(run.errorText) + "<BR>";
  PageLines({"", "", "", "<HTML>", "  <BODY>", "    <B>",
             "      Error-handler script is not available!<BR><BR>", error, extraLine, pathLine,
             codeLine, textLine, "    </B>", "  </BODY>", "</HTML>"});
}

std::string PageText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const std::string entity = EntityOf(c);
    // The pages are UTF-8: other board characters go as character references.
    if (u >= 0x80 && entity.size() == 1)
      out += "&#" + FStr(Cp437CodePoint(u)) + ";";
    else
      out += entity;
  }
  return out;
}

void DispatchAction() {
  // Only GET, HEAD and POST reach an action; any other method's body is
  // never taken for a form.
  const char* method = RequestVariable("REQUEST_METHOD");
  if (method != nullptr && *method != '\0' && !IsServedMethod(method)) {
    ShowStatusText("405 Method Not Allowed", "Method not allowed.", kAllowedMethods);
    return;
  }
  int32_t action = 0;
  if (!RequireNumberField("action", "Unable to retrieve \"action\" field - aborting KivWEB",
                          action))
    return;
  switch (action) {
    case kActionLogin:
      LoginAction();
      break;
    case kActionLogout:
      LogoutAction();
      break;
    case kActionRunScript:
      RunScriptAction();
      break;
    case kActionFileTest:
      // A diagnostic page for the sysop: without the setting it is no action.
      if (DiagnosticsEnabled())
        ShowFileOpenTestPage();
      else
        ShowStatusText(kStatusNotFound, "Not found.");
      break;
    default:
      ShowStatusText("400 Bad Request", "Unknown action.");
      break;
  }
}

void RunScriptAction() {
  std::string script;
  if (!RequireField("script", "Unable to retrieve \"script\" field - aborting KivWEB",
                    kWebStringMax, script))
    return;
  // The filter leaves letters, digits, "-" and "_": a request never names a
  // directory or an extension.
  if (IsFixedScript(script)) {
    ShowErrorPage(kErrorScriptNotFound, script + "()");
    return;
  }
  RunResult run = RunScript(script, "", true, true);
  // A script that cannot be loaded is not found; one that stops with a
  // run-time error (or at the CPU-time limit) is the board's fault.
  if (!run.success) {
    ShowErrorPage(kErrorScriptNotFound,
                  script + "(" + (CpuLimitReached() ? std::string(kCpuLimitText) : run.errorText) + ")",
                  run.errorCode == kRunRuntimeError ? kStatusServerError : kStatusNotFound);
  } else if (!CurrentRequest().Response().Wrote()) {
    // A script that answers nothing (one meant for the console or for the
    // board) is no page either.
    ShowErrorPage(kErrorScriptNotFound, script + "()");
  }
}

void ShowFileOpenTestPage() {
  WebRequest& request = CurrentRequest();
  StartPage({});
  std::string failed;
  if (CheckDataFiles(failed))
    request.WriteLine("Succesfully opened all files <BR><HR>");
  else
    request.WriteLine("Unable to open all files succesfully (failed on: " + PageText(failed) +
                      ")<BR><HR>");
  request.WriteLine("web_Htmpath: " + PageText(Config().htmlPath) + "<BR>");
  request.WriteLine("<HR>");
  request.WriteLine("web_KVMpath: " + PageText(Config().scrPath) + "<BR>");
  request.WriteLine("<HR>");
  request.WriteLine("web_TimeLogBBS: " + PageText(DataFileName(DataFile::kTimelogBbs)) + "<BR>");
  request.WriteLine("<HR>");
  // By name: the request's own variables and the backend's settings read
  // the same whichever of them a server passes which way.
  std::vector<std::string_view> shown;
  for (std::string_view entry : RequestVariables())
    if (IsDiagnosticVariable(entry)) shown.push_back(entry);
  std::sort(shown.begin(), shown.end());
  for (std::string_view entry : shown) request.WriteLine(PageText(entry) + "<BR>");
}

bool DiagnosticsEnabled() {
  const char* v = SettingValue("KIVWEB_DIAGNOSTICS");
  return v != nullptr && std::string_view(v) == "1";
}

bool IsDiagnosticVariable(std::string_view entry) {
  // Without a "=" find gives npos and substr keeps the whole entry, so the entry itself is taken
  // as the name.
  const std::string_view name = entry.substr(0, entry.find('='));
  // The request's own meta-variables of the CGI standard.
  static constexpr std::string_view kMeta[] = {
      "AUTH_TYPE",       "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE",
      "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR",
      "REMOTE_HOST",     "REMOTE_IDENT",   "REMOTE_USER",  "REQUEST_METHOD",
      "SCRIPT_NAME",     "SERVER_NAME",    "SERVER_PORT",  "SERVER_PROTOCOL",
      "SERVER_SOFTWARE"};
  // KivWEB's own settings and the board's directories.
  static constexpr std::string_view kOwn[] = {"KIVWEB", "KIVBBS", "RA", "KIV", "kivbbs", "kiv",
                                              "TZ"};
  // Names in both lists must match whole and in the same case: "SERVER_NAME" passes here,
  // "SERVER_NAME_X" does not.
  for (std::string_view m : kMeta)
    if (name == m) return true;
  for (std::string_view o : kOwn)
    if (name == o) return true;
  // rfind with position 0 can match just at the start, which makes it a prefix test that does not
  // search the rest of the name.
  if (name.rfind("KIVWEB_", 0) == 0) return true;
  // Request headers, except those that carry credentials.
  if (name.rfind("HTTP_", 0) == 0)
    return name != "HTTP_COOKIE" && name != "HTTP_AUTHORIZATION" &&
           name != "HTTP_PROXY_AUTHORIZATION";
  // Anything not listed stays off the page, so a new variable must be added above to be shown.
  return false;
}

int CommandLineMode(int argc, char** argv) {
  OutputBuffering() = false;
  ConsoleLine("");
  ConsoleLine("");
  ConsoleLine(std::string(kBanner) + std::string(kProgramVersion));
  ConsoleLine(kProductLine);
  ConsoleLine("");
  ConsoleLine("");
  // argc is tested first, since argv[1] may be read just when it exists. An empty name is treated
  // like a missing one.
  if (argc < 2 || argv[1][0] == '\0') {
    ConsoleLine("Missing scriptname on command line!");
    ConsoleLine("");
    ConsoleLine("Usage: KivWEB.EXE <scriptname> [parameters]");
    ConsoleLine("");
    ConsoleLine("example: KivWEB.EXE initevent eventid=1&runtime=12&tt=12");
    ConsoleLine("");
    return 255;
  }
  // The parameter string becomes the request's fields.
  const std::string_view params = argc >= 3 ? std::string_view(argv[2]) : std::string_view();
  // The old request goes before its successor is built, so the two never exist together. The
  // banner above was still written through the old one.
  DestroyCurrentRequest();
  ReplaceCurrentRequest(CreateWebRequest(params));
  SetScriptDirectory("");  // a bare name is looked for in the current directory
  // With addPath false and the directory cleared, the lookup differs from web runs, which pass
  // true and use the configured directory.
  RunResult run = RunScript(argv[1], "", true, false);
  if (!run.success)
    ConsoleLine("Unable to run " + std::string(argv[1]) + " (#" + FStr(run.errorCode) + " - " +
                run.errorText + ")");
  // A script that could not run is reported as text and still gives 0; the code 255 is kept for a
  // missing name.
  return 0;
}

void InstallSessionHooks() {
  ScriptSession& session = ProcessSession();
  InstallBuiltinHooks(session);
  session.outputHook = WriteScriptOutput;
  session.outputSink = ScriptOutputSink;
}

void InstallHostHooks() {
  RegisterBoardFamilies();
  SetFamilyHandler(BuiltinFamily::Web, WebBuiltins);
  RegisterMessageBaseFamily(MessageBaseWebHooks());
  SetFamilyHandler(BuiltinFamily::Sockets, SocketBuiltins);
  // Display codes in HTML files and posted files, with the message counts
  // of the message bases.
  SetMsgAreaStatsSource(GetMsgAreaStats);
  SetDisplayCodeExpander(ExpandDisplayCodeLine);
  SetPostFileLineFilter(ExpandDisplayCodeLine);
  SetBeforeFatalConsole(WriteCommittedBeforeFatalReport);
  InstallSessionHooks();
}

// ---- The request's context -------------------------------------------------

int CpuSecondsSetting() {
  // Read once: a setting of the process.
  static const int seconds = [] {
    const char* v = std::getenv("KIVWEB_CPU_SECONDS");
    if (v == nullptr || *v == '\0') return kDefaultCpuSeconds;
    const long n = std::strtol(v, nullptr, 10);
    return static_cast<int>(std::clamp<long>(n, 0, 86400));
  }();
  return seconds;
}

RequestContext::RequestContext(std::optional<std::vector<std::string>> variables,
                               bool lastOfProcess) {
  if (variables) scope_.SetEnvironment(std::move(*variables));
  if (!lastOfProcess) workingDirectory_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  InstallSessionHooks();
  SetCpuHardStop(OnCpuHardStop);
  StartCpuLimit(CpuSecondsSetting());
}

RequestContext::~RequestContext() {
  // The request's response goes out before its state goes.
  if (RequestSlot()) RequestSlot()->Flush();
  StopCpuLimit();
  if (workingDirectory_ >= 0) {
    if (::fchdir(workingDirectory_) != 0) LogEntry('!', "Unable to return to the working directory");
    ::close(workingDirectory_);
  }
}

int HandleRequest(int argc, char** argv, const RequestEnvironment& env) {
  // The request reads its CGI variables and the body now, before anything
  // asks for a field.
  ReplaceCurrentRequest(CreateWebRequest("", env));
  // The configuration buffers, the session record with its language record
  // and the online-user buffer.
  AllocateConfiguration();
  Session();
  UserOnBuffer();

  CommandLineModeFlag() = !IsCgiRequest();
  const bool cgiMode = !CommandLineModeFlag();
  if (cgiMode) SetErrorReportWriter(WriteErrorReportPage);
  bool loaded = LoadConfiguration(CurrentRequest(), cgiMode);
  InitSystemNames(Session().NodeNumber);

  int exitCode = 0;
  if (loaded) {
    if (cgiMode)
      DispatchAction();
    else
      exitCode = CommandLineMode(argc, argv);
  }
  if (CpuLimitReached()) LogEntry('!', CpuLimitLogLine());
  CurrentRequest().Flush();
  DestroyCurrentRequest();
  return exitCode;
}

int RunMainLine(int argc, char** argv) {
  // Run-time services: the fatal-error report and the built-in families.
  InstallFatalReport();
  InstallHostHooks();
  if (InputIsListeningSocket()) return ServeFastCgi(BackendSettings::FromEnvironment());
  RequestContext context(std::nullopt, true);
  const int code = HandleRequest(argc, argv, RequestEnvironment::FromProcess());
  // The process ends with this one request.
  LeaveModulesToProcessExit(ProcessModuleCache());
  return code;
}

}  // namespace kiv
