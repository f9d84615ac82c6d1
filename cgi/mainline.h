// The program's main line: start-up, the choice between a web request and
// the console, the configuration load, one action, the two built-in pages
// (message page and error page) and the console mode.
//
// A CGI process handles one request, a FastCGI backend (cgi/fastcgi.h) one
// after another, each inside a RequestContext of its own:
//   start-up -> [context -> request object -> configuration buffers -> mode
//   decision -> configuration load -> data-file names -> one action ->
//   flush -> context destroyed] -> exit.
//
// Action codes (the "action" field): 1 log in, 2 log out, 3 run the script
// named by the "script" field, 11 file-open test page (with diagnostics on;
// otherwise 404); any other number answers 400. Methods other than GET,
// HEAD and POST answer 405.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request.h"
#include "engine/runner.h"
#include "support/requestscope.h"

namespace kiv {

// The scripts the main line runs itself.
inline constexpr std::string_view kLoginScript = "login";
inline constexpr std::string_view kLogoutScript = "logout";
inline constexpr std::string_view kErrorScript = "errors";
inline constexpr std::string_view kGetCredsScript = "getcreds";

// The pages of the main line and of the default site.
inline constexpr std::string_view kPageType = "text/html; charset=utf-8";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'none'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusServerError = "500 Internal Server Error";

inline bool IsServedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

enum ActionCode : int32_t {
  kActionLogin = 1,
  kActionLogout = 2,
  kActionRunScript = 3,
  kActionFileTest = 11,
};

// Error codes of ShowErrorPage.
enum ErrorPageCode : int32_t {
  kErrorUnknownUser = 1,
  kErrorInvalidPassword = 2,
  kErrorConfiguration = 3,
  kErrorAccessDenied = 4,
  kErrorScriptNotFound = 5,
};

// ---- The request's context -------------------------------------------------
// Everything one request owns lives in its RequestScope (the request object,
// run context and script session, session state, login values, the
// configuration records, the response), made on first use and destroyed
// with the context; the working directory is given back at its end. One
// context is made and destroyed around every request, so each starts as a
// new process would.
class RequestContext {
 public:
  // variables: the request's own CGI variables ("NAME=value"); without
  // them the process environment holds them. lastOfProcess: the process
  // ends with this request, so its working directory is not given back.
  explicit RequestContext(std::optional<std::vector<std::string>> variables = std::nullopt,
                          bool lastOfProcess = false);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

 private:
  RequestScope scope_;
  int workingDirectory_ = -1;
};

// The CPU-time limit of a request in seconds: KIVWEB_CPU_SECONDS, read once
// (0: none). A request over it gets the error page with kCpuLimitText and
// the system log a line naming the script; a FastCGI backend exits after
// such a request.
constexpr int kDefaultCpuSeconds = 30;
inline constexpr std::string_view kCpuLimitText = "the page ran longer than the CPU-time limit";
int CpuSecondsSetting();

// One request inside the current context: the request object from env,
// configuration, the action (or the console script). Returns the exit code.
int HandleRequest(int argc, char** argv, const RequestEnvironment& env);

// The request of the current context. Console mode replaces it by one made
// from its parameter string. Created on first use from the CGI variables.
WebRequest& CurrentRequest();
void ReplaceCurrentRequest(std::unique_ptr<WebRequest> request);
void DestroyCurrentRequest();

// True when none of the CGI variables is set (decided by each request).
bool& CommandLineModeFlag();

// ---- Operations ------------------------------------------------------------
// Script runs nest when a script runs another one or shows the error page
// (whose "errors" script may do the same); past this depth a run fails with
// kRunNoMemory and kNestedRunsText instead of exhausting the stack.
constexpr int kMaxNestedRuns = 16;
inline constexpr std::string_view kNestedRunsText = "scripts nested too deeply";

// RunNamedScript of the process's cache and run context, within that depth,
// looking bare names up in the script directory of the session's current
// language record (offset 205). Every run the main line, the login and the
// web built-ins start goes here.
RunResult RunScript(std::string_view name, std::string_view parameters, bool filter, bool addPath);

// True when one of HTTP_HOST, CONTENT_LENGTH, HTTP_CONNECTION, SERVER_NAME,
// SERVER_PORT, SERVER_SOFTWARE is set and not empty.
bool IsCgiRequest();

// Reads config.ra and config.kiv and sets the script directory of the
// session's language record. A record that
// cannot be opened shows the error page (code 3) in CGI mode and gives false;
// in console mode it writes a warning line and the load goes on.
bool LoadConfiguration(WebRequest& request, bool cgiMode);

// The decoded field cut to maxLength characters into value; an empty one
// shows the message page with message and gives false.
bool RequireField(std::string_view name, std::string_view message, size_t maxLength,
                  std::string& value);
// RequireField (255 characters), then the decimal value (0 for no number).
bool RequireNumberField(std::string_view name, std::string_view message, int32_t& value);

// The header (status 400, the security headers and text/html, once) and a
// minimal page holding message.
void ShowMessagePage(std::string_view message);

// The text of an error code ("(unknown error string)" for other codes).
std::string_view ErrorCodeText(int32_t code);
// The header (text/html, once, after a status fitting the code and the
// security headers when nothing was sent yet), then the "errors" script
// with the parameter string "<code> <extra>"; when that script cannot run,
// a built-in page that names both the error and the failure of the
// "errors" script. Status "" sends none (200).
void ShowErrorPage(int32_t code, std::string_view extra);
void ShowErrorPage(int32_t code, std::string_view extra, std::string_view status);

// Every character the entity table names written as its entity, at any
// length: how the built-in pages write text from the request, the
// environment or the configuration.
std::string PageText(std::string_view text);

// CGI mode: reads "action" and runs it.
void DispatchAction();
// Action 3: runs the script named by the "script" field.
void RunScriptAction();
// Action 11: test-opens the data files, shows the paths and the CGI and
// KivWEB variables of the environment. The dispatch runs it only when the
// sysop has set KIVWEB_DIAGNOSTICS=1; otherwise 11 is no action.
void ShowFileOpenTestPage();
bool DiagnosticsEnabled();
// An environment entry ("NAME=value") the test page shows: a CGI
// meta-variable, a request header other than cookies and credentials, or
// one of KivWEB's own variables (KIVWEB, KIVWEB_*, the board directories,
// TZ).
bool IsDiagnosticVariable(std::string_view entry);

// Console mode: banner, then runs argv[1] from the current directory with
// argv[2] as request fields. Returns the exit code (255 without a name).
int CommandLineMode(int argc, char** argv);

// Installs the built-in families of the host, then InstallSessionHooks.
void InstallHostHooks();
// The gate and the output hook that sends script output to the response,
// in the current request's script session.
void InstallSessionHooks();

// The whole program; returns the exit code.
int RunMainLine(int argc, char** argv);

// ---- The web login (actions 1 and 2) ---------------------------------------
// Defined by the login (cgi/login_actions.cpp); they read their own fields,
// run "login", "getcreds" and "logout" and show the error pages of codes 1,
// 2, 4 and 5 as the login decides.
void LoginAction();
void LogoutAction();

}  // namespace kiv
