#include "differential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fcgiclient.h"

extern char** environ;

namespace kivtest {

namespace {

namespace fs = std::filesystem;

const pid_t gMainPid = ::getpid();
const std::thread::id gMainThread = std::this_thread::get_id();
std::mutex gRunning;

bool Enabled() {
  static const bool on = [] {
    const char* v = std::getenv("KIVWEB_TEST_DIFFERENTIAL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The backend's own environment: read once at its start, so one backend
// serves one set of these.
bool IsSetting(const std::string& name) {
  return name == "KIVWEB" || name.rfind("KIVWEB_", 0) == 0 || name == "KIVBBS" || name == "RA" ||
         name == "KIV" || name == "kivbbs" || name == "kiv" || name == "TZ" ||
         name.rfind("ASAN_", 0) == 0 || name.rfind("UBSAN_", 0) == 0 || name.rfind("LSAN_", 0) == 0;
}

// The environment the CGI program gets: this process's, with the additions.
std::map<std::string, std::string> MergedEnv(const std::vector<std::string>& additions) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all[NameOf(*e)] = *e;
  for (const std::string& e : additions)
    if (e.find('=') != std::string::npos) all[NameOf(e)] = e;
  return all;
}

bool IsCgiRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.size() != 1) return false;
  const std::string& program = argv[0];
  if (program.size() < 7 || program.substr(program.size() - 7) != "/kivweb") return false;
  // A lowered CPU-time limit makes a request's outcome a matter of timing.
  if (env.count("KIVWEB_CPU_SECONDS")) return false;
  for (const char* name : {"HTTP_HOST", "CONTENT_LENGTH", "HTTP_CONNECTION", "SERVER_NAME",
                           "SERVER_PORT", "SERVER_SOFTWARE"}) {
    auto it = env.find(name);
    if (it != env.end() && it->second.size() > it->first.size() + 1) return true;
  }
  return false;
}

// ---- Board files -----------------------------------------------------------

struct Entry {
  bool directory = false;
  std::string bytes;
};
using Snapshot = std::map<std::string, Entry>;  // absolute path -> entry

constexpr size_t kMaxSnapshot = 64 << 20;

bool Take(const std::vector<std::string>& roots, Snapshot& out) {
  out.clear();
  size_t total = 0;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      const std::string path = it->path().string();
      if (fs::is_directory(st)) {
        out[path].directory = true;
      } else if (fs::is_regular_file(st)) {
        Entry& e = out[path];
        e.bytes = ReadFile(path);
        total += e.bytes.size();
        if (total > kMaxSnapshot) return false;
      }
    }
  }
  return true;
}

// Makes the files as they were in want (now: as they are).
void Restore(const Snapshot& want, const Snapshot& now) {
  for (auto it = now.rbegin(); it != now.rend(); ++it)
    if (!want.count(it->first)) {
      std::error_code ec;
      fs::remove_all(it->first, ec);
    }
  for (const auto& [path, e] : want) {
    auto have = now.find(path);
    if (e.directory) {
      if (have == now.end()) ::mkdir(path.c_str(), 0777);
    } else if (have == now.end() || have->second.bytes != e.bytes) {
      WriteFile(path, e.bytes);
    }
  }
}

// ---- Comparison ------------------------------------------------------------

std::string Shown(const std::string& bytes, size_t at) {
  const size_t from = at > 40 ? at - 40 : 0;
  std::string out;
  for (size_t i = from; i < bytes.size() && i < at + 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// "" when fcgi holds what cgi holds, wherever two CGI runs agree.
std::string Difference(const std::string& cgi, const std::string& cgiAgain,
                       const std::string& fcgi) {
  if (cgi == fcgi) return "";
  if (cgi.size() != cgiAgain.size()) return "";  // not the same twice: nothing to hold it to
  if (fcgi.size() != cgi.size())
    return std::to_string(fcgi.size()) + " bytes, CGI " + std::to_string(cgi.size()) +
           "\n  CGI:     " + Shown(cgi, std::min(cgi.size(), fcgi.size())) +
           "\n  FastCGI: " + Shown(fcgi, std::min(cgi.size(), fcgi.size()));
  // Bytes that two CGI runs wrote differently, widened to the word they
  // stand in and to their neighbours: a random value's byte that happened
  // to come out the same twice is not held against the FastCGI run.
  std::vector<bool> varies(cgi.size(), false);
  constexpr size_t kNear = 8;
  auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  for (size_t i = 0; i < cgi.size(); ++i) {
    if (cgi[i] == cgiAgain[i]) continue;
    size_t from = i > kNear ? i - kNear : 0, to = std::min(cgi.size(), i + kNear + 1);
    while (from > 0 && word(cgi[from - 1])) --from;
    while (to < cgi.size() && word(cgi[to])) ++to;
    for (size_t k = from; k < to; ++k) varies[k] = true;
  }
  for (size_t i = 0; i < cgi.size(); ++i)
    if (!varies[i] && fcgi[i] != cgi[i])
      return "differs at byte " + std::to_string(i) + "\n  CGI:     " + Shown(cgi, i) +
             "\n  FastCGI: " + Shown(fcgi, i);
  return "";
}

std::string FileDifferences(const Snapshot& cgi, const Snapshot& cgiAgain, const Snapshot& fcgi) {
  std::string out;
  std::map<std::string, int> names;
  for (const auto& [p, e] : cgi) names[p] |= 1;
  for (const auto& [p, e] : fcgi) names[p] |= 2;
  for (const auto& [path, where] : names) {
    const bool steady = cgiAgain.count(path) == cgi.count(path);
    if (where != 3) {
      if (steady) out += "\n" + path + (where == 1 ? " missing after FastCGI" : " only after FastCGI");
      continue;
    }
    auto again = cgiAgain.find(path);
    if (again == cgiAgain.end() || cgi.at(path).directory) continue;
    const std::string d = Difference(cgi.at(path).bytes, again->second.bytes, fcgi.at(path).bytes);
    if (!d.empty()) out += "\n" + path + ": " + d;
  }
  return out;
}

// ---- Backends --------------------------------------------------------------

class Backends {
 public:
  FcgiBackend& For(const std::vector<std::string>& settings, const std::string& workDir) {
    std::string key = workDir;
    for (const std::string& s : settings) key += "\n" + s;
    for (auto& [k, b] : list_)
      if (k == key) return *b;
    if (list_.size() >= 3) list_.erase(list_.begin());  // stops the oldest
    const std::string dir = dir_ / std::to_string(++count_);
    fs::create_directory(dir);
    std::vector<std::string> env = settings;
    list_.emplace_back(key, std::make_unique<FcgiBackend>(dir, env, workDir));
    return *list_.back().second;
  }

 private:
  TempDir dir_;
  int count_ = 0;
  std::vector<std::pair<std::string, std::unique_ptr<FcgiBackend>>> list_;
};

// How many requests went both ways; printed when the test program ends.
struct Tally {
  int compared = 0, noResponse = 0;
  ~Tally() {
    if (compared + noResponse > 0)
      std::fprintf(stderr, "differential run: %d requests compared through FastCGI, %d without a CGI response to compare\n",
                   compared, noResponse);
  }
};
Tally gTally;

Backends& TheBackends() {
  static Backends backends;
  return backends;
}

// Another caller's request between two of the test's: a visitor without
// cookies, a failed login, the diagnostics page, the same page unsigned.
std::vector<std::string> OtherCaller(std::vector<std::string> params, int turn,
                                     const std::string& query, std::string& body) {
  std::vector<std::string> out;
  for (const std::string& p : params) {
    const std::string name = NameOf(p);
    if (name != "QUERY_STRING" && name != "HTTP_COOKIE" && name != "CONTENT_LENGTH" &&
        name != "REQUEST_METHOD" && name != "CONTENT_TYPE")
      out.push_back(p);
  }
  body.clear();
  switch (turn % 4) {
    case 0:
      out.push_back("QUERY_STRING=action=3&script=menu");
      out.push_back("HTTP_COOKIE=uin=1; uir=0; uip=12345");
      break;
    case 1:
      body = "action=1&kiv_username=Another+Caller&kiv_password=not+the+one";
      out.push_back("QUERY_STRING=");
      out.push_back("REQUEST_METHOD=POST");
      out.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
      out.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
      break;
    case 2:
      out.push_back("QUERY_STRING=action=11");
      break;
    default:
      out.push_back("QUERY_STRING=" + query);
      break;
  }
  if (body.empty()) out.push_back("REQUEST_METHOD=GET");
  return out;
}

}  // namespace

namespace {

// A console run of a script in the board's directory as the CGI request
// that runs the same script with the same fields.
bool AsCgiRequest(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& workDir, std::vector<std::string>& cgiEnv) {
  if (argv.size() < 2 || argv.size() > 3 || workDir.empty() || argv[1].empty()) return false;
  for (char c : argv[1])
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  cgiEnv = env;
  std::string query = "action=3&script=" + argv[1];
  if (argv.size() == 3 && !argv[2].empty()) query += "&" + argv[2];
  for (const char* e : {"GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=localhost",
                        "SERVER_SOFTWARE=differential", "REQUEST_METHOD=GET"})
    cgiEnv.push_back(e);
  cgiEnv.push_back("QUERY_STRING=" + query);
  return true;
}

bool ProgramIsKivweb(const std::vector<std::string>& argv) {
  return !argv.empty() && argv[0].size() >= 7 && argv[0].substr(argv[0].size() - 7) == "/kivweb";
}

}  // namespace

bool RunDifferential(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, const std::string& workDir, ChildResult& result) {
  if (!Enabled() || ::getpid() != gMainPid || std::this_thread::get_id() != gMainThread ||
      !ProgramIsKivweb(argv))
    return false;
  std::vector<std::string> cgiArgv{argv[0]}, cgiEnv = env;
  bool console = false;
  if (!IsCgiRun(argv, MergedEnv(env))) {
    if (IsCgiRun(cgiArgv, MergedEnv(env)) || !AsCgiRequest(argv, env, workDir, cgiEnv)) return false;
    console = true;
  }
  const std::map<std::string, std::string> all = MergedEnv(cgiEnv);
  if (!IsCgiRun(cgiArgv, all)) return false;
  std::unique_lock<std::mutex> lock(gRunning, std::try_to_lock);
  if (!lock.owns_lock()) return false;

  std::vector<std::string> settings, params;
  std::string query;
  for (const auto& [name, entry] : all) {
    (IsSetting(name) ? settings : params).push_back(entry);
    if (name == "QUERY_STRING") query = entry.substr(name.size() + 1);
  }
  std::vector<std::string> roots;
  for (std::string root : {all.count("KIVWEB") ? all.at("KIVWEB").substr(7) : std::string(),
                           workDir.empty() ? fs::current_path().string() : workDir}) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) continue;
    root = fs::weakly_canonical(root, ec).string();
    bool inside = false;
    for (const std::string& r : roots)
      inside = inside || root.rfind(r, 0) == 0 || r.rfind(root, 0) == 0;
    if (!inside) roots.push_back(root);
  }
  Snapshot before;
  if (roots.empty() || !Take(roots, before)) return false;

  // The test goes on with the board as the run it asked for left it.
  Snapshot asked;
  if (console) {
    result = RunProgramOnce(argv, env, input, workDir);
    Take(roots, asked);
  }
  static int requests = 0;
  ++requests;
  FcgiBackend& backend = TheBackends().For(settings, workDir);
  std::string problem;
  // A difference that a date or time crossing into its next value explains
  // does not come back: the request is run again before it counts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Snapshot cgi, cgiAgain, fcgi, now;
    Take(roots, now);
    Restore(before, now);
    const ChildResult first = RunProgramOnce(cgiArgv, cgiEnv, input, workDir);
    if (!console) result = first;
    Take(roots, cgi);
    Restore(before, cgi);
    const ChildResult again = RunProgramOnce(cgiArgv, cgiEnv, input, workDir);
    Take(roots, cgiAgain);
    Restore(before, cgiAgain);
    if (requests % 2 == 0) {
      std::string body;
      backend.Request(OtherCaller(params, requests / 2, query, body), body);
      Snapshot other;
      Take(roots, other);
      Restore(before, other);
    }
    const FcgiResponse r = backend.Request(params, input);
    Take(roots, fcgi);
    Restore(console ? asked : cgi, fcgi);
    if (first.exitStatus != 0 || first.signal != 0) {
      ++gTally.noResponse;  // no response to hold to
      return true;
    }
    problem.clear();
    if (!r.complete) problem += "\nthe FastCGI request did not end";
    const std::string d = Difference(first.out, again.out, r.out);
    if (!d.empty()) problem += "\nresponse: " + d;
    problem += FileDifferences(cgi, cgiAgain, fcgi);
    if (problem.empty()) {
      ++gTally.compared;
      return true;
    }
  }
  ADD_FAILURE() << "FastCGI differs from CGI for QUERY_STRING=" << query << problem;
  return true;
}

}  // namespace kivtest
