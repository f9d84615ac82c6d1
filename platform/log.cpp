#include "platform/log.h"
#include "support/requestscope.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/hostfs.h"

// Bounds of the program's own code, from the linker: report addresses are
// offsets into the program image, as the board's tools expect 8 digits.
extern "C" char __executable_start;
extern "C" char etext;

namespace kiv {

uint8_t defExitCode = 0;

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct ErrorName {
  int32_t code;
  const char* text;
};
constexpr ErrorName kErrorTexts[] = {
    {1, "Invalid function number"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {12, "Invalid file access code"},
    {15, "Invalid drive number"},
    {16, "Cannot remove current directory"},
    {17, "Cannot rename across drives"},
    {18, "No More Files"},
    {100, "Disk read error"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check error"},
    {202, "Stack overflow error"},
    {203, "Heap overflow error"},
    {204, "Invalid pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Invalid floating point operation"},
    {208, "Overlay manager not installed"},
    {209, "Overlay file read error"},
    {210, "Object not initialized"},
    {211, "Call to abstract method"},
    {212, "Stream registration error"},
    {213, "Collection index out of range"},
    {214, "Collection overflow error"},
    {215, "Arithmetic overflow error"},
    {216, "General Protection fault"},
};

constexpr std::string_view kUnknownError = "Unknown error, code ";
constexpr std::string_view kDefaultMaintainer = "the KivWEB maintainer <kivweb@localhost>";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDashes =
    "----------------------------------------------------------------------------------------------------";

// A fixed-size text buffer, so that the fatal report needs no heap; text
// beyond its capacity is cut.
template <size_t N>
class Buf {
 public:
  Buf& Add(std::string_view s) {
    size_t n = std::min(s.size(), N - len_);
    std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
    return *this;
  }
  Buf& Add(char c) { return Add(std::string_view(&c, 1)); }
  // Decimal, at least width digits with leading zeros.
  Buf& Num(int64_t v, int width = 1) {
    char tmp[24];
    int n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n < width) tmp[n++] = '0';
    if (v < 0) Add('-');
    while (n > 0) Add(tmp[--n]);
    return *this;
  }
  // Upper-case hexadecimal, at least width digits.
  Buf& Hex(uint64_t v, int width) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) Add(tmp[--n]);
    return *this;
  }
  std::string_view view() const { return {data_, len_}; }

 private:
  char data_[N];
  size_t len_ = 0;
};

// Writes the parts with one system call (one line at the current end of an
// O_APPEND file, so concurrent writers interleave whole lines). Errors are
// dropped: nothing in the log or the report may fail the program.
void WriteParts(int fd, std::initializer_list<std::string_view> parts) {
  iovec vec[8];
  int count = 0;
  for (std::string_view p : parts) {
    if (count == 8) break;
    if (p.empty()) continue;
    vec[count].iov_base = const_cast<char*>(p.data());
    vec[count].iov_len = p.size();
    ++count;
  }
  int first = 0;
  while (first < count) {
    ssize_t n = ::writev(fd, vec + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= vec[first].iov_len) done -= vec[first++].iov_len;
    if (first < count) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
}

void WriteLine(int fd, std::string_view text) { WriteParts(fd, {text, kCrLf}); }

std::string_view KnownErrorText(int32_t code) {
  for (const ErrorName& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return {};
}

Buf<64> ErrorTextBuf(int32_t code) {
  Buf<64> b;
  std::string_view known = KnownErrorText(code);
  if (known.empty()) {
    b.Add(kUnknownError).Num(code);
  } else {
    b.Add(known);
  }
  return b;
}

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

const char* MonthName(const std::tm& t) { return kMonths[((t.tm_mon % 12) + 12) % 12]; }
const char* WeekdayName(const std::tm& t) { return kWeekdays[((t.tm_wday % 7) + 7) % 7]; }

template <size_t N>
void AddTime(Buf<N>& b, const std::tm& t) {
  b.Num(t.tm_hour, 2).Add(':').Num(t.tm_min, 2).Add(':').Num(t.tm_sec, 2);
}
template <size_t N>
void AddDate(Buf<N>& b, const std::tm& t) {  // MM-DD-YYYY
  b.Num(t.tm_mon + 1, 2).Add('-').Num(t.tm_mday, 2).Add('-').Num(t.tm_year + 1900L, 4);
}

// The start of an entry line up to its text, in the layout of the style.
Buf<64> EntryPrefix(char severity, const std::tm& t, const LogSettings& s) {
  Buf<64> b;
  b.Add(severity).Add(' ');
  if (s.logStyle == 0) {
    b.Num(t.tm_mday, 2).Add('-').Add(MonthName(t)).Add(' ');
    AddTime(b, t);
    b.Add(" KI").Num(s.nodeNumber, 2).Add(' ');
  } else {
    AddTime(b, t);
    b.Add("  ");
  }
  return b;
}

// Opens the log for appending. A missing log is made complete with its
// first line (written by firstLine) under a scratch name and linked into
// place, so no other writer can append before the creation line and only one
// of several simultaneous writers creates it. Where the file system has no
// links, the log is created exclusively and created reports that the caller
// must write the first line.
mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

template <typename WriteFirst>
int OpenLog(const char* path, bool& created, WriteFirst firstLine) {
  created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = Host().open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;

    char scratch[4096];
    int n = std::snprintf(scratch, sizeof scratch, "%s.XXXXXX", path);
    if (n > 0 && static_cast<size_t>(n) < sizeof scratch) {
      int tmp = ::mkstemp(scratch);
      if (tmp >= 0) {
        ::fchmod(tmp, 0666 & ~CurrentUmask());
        firstLine(tmp);
        ::close(tmp);
        int linked = ::link(scratch, path);
        int linkError = errno;
        ::unlink(scratch);
        if (linked == 0) continue;  // open the finished file for appending
        if (linkError == EEXIST) continue;
        if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != EXDEV) return -1;
      }
    }
    fd = Host().open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The host path of the log, kept so that a report from a signal handler
// need not resolve it again.
std::string gLogKey;
std::string gLogPath;
bool gInFatal = false;

const std::string& LogPath(const std::string& fileName) {
  if (!gInFatal || fileName != gLogKey) {
    gLogPath = ResolvePath(fileName);
    gLogKey = fileName;
  }
  return gLogPath;
}

void WriteEntry(int fd, char severity, std::string_view text, const std::tm& t,
                const LogSettings& s) {
  Buf<64> prefix = EntryPrefix(severity, t, s);
  // A line break inside the text would forge further entries.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    std::string clean(text);
    std::replace_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; },
                    ' ');
    WriteParts(fd, {prefix.view(), clean, kCrLf});
  } else {
    WriteParts(fd, {prefix.view(), text, kCrLf});
  }
}

// --- Fatal report -----------------------------------------------------------

struct WindowTitles {
  std::string title;
  std::string saved;
  bool isSaved = false;
};
const RequestLocal<WindowTitles> gTitles;

uintptr_t gStackLow = 0;  // lowest address of the main stack, when known
void* gReserve = nullptr;  // given back to the heap when a report starts

uint64_t ImageOffset(uint64_t address) {
  auto start = reinterpret_cast<uintptr_t>(&__executable_start);
  auto end = reinterpret_cast<uintptr_t>(&etext);
  if (address >= start && address < end) return address - start;
  return address;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

[[noreturn]] void FatalExit(int32_t code, uint64_t address, std::string_view why) {
  static std::atomic<bool> active{false};
  // A fault inside the report itself ends the process at once.
  if (active.exchange(true)) ::_exit(code);
  // Nor may a report that hangs (a lock held by the failed code) keep the
  // process alive.
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(10);
  // A closed standard output (the web client went away) must not stop the
  // files of the report from being written.
  ::signal(SIGPIPE, SIG_IGN);
  std::free(gReserve);
  gReserve = nullptr;
  gInFatal = true;
  Buf<512> note;
  note.Add("Run-time error ").Num(code).Add(": ").Add(why).Add('\n');
  WriteParts(2, {note.view()});
  FatalReport(code, address, ErrorTextBuf(code).view());
  RestoreWindowTitle();
  ::_exit(code);
}

int32_t CodeForSignal(int sig, const siginfo_t* info, const ucontext_t* uc) {
  switch (sig) {
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: return kErrDivisionByZero;
        case FPE_INTOVF: return kErrArithmeticOverflow;
        case FPE_FLTOVF: return kErrFloatOverflow;
        case FPE_FLTUND: return kErrFloatUnderflow;
      }
      return kErrInvalidFloat;
    case SIGABRT:
      return kErrInvalidPointer;
    case SIGSEGV: {
      auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
      uintptr_t sp = 0;
#if defined(__x86_64__)
      sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
      sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#endif
      constexpr uintptr_t kBelow = 1 << 20, kAbove = 1 << 16;
      auto near = [&](uintptr_t base) {
        return base != 0 && fault + kBelow >= base && fault < base + kAbove;
      };
      // Only a stack that ran out faults right at the stack pointer or at
      // the end of the stack.
      if (near(sp) || near(gStackLow)) return kErrStackOverflow;
      return kErrGeneralProtection;
    }
  }
  return kErrGeneralProtection;
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  uint64_t pc = 0;
#if defined(__x86_64__)
  pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = uc->uc_mcontext.pc;
#endif
  Buf<64> why;
  why.Add("fatal signal ").Add(SignalName(sig));
  FatalExit(CodeForSignal(sig, info, uc), ImageOffset(pc), why.view());
}

void OnTerminate() {
  std::free(gReserve);
  gReserve = nullptr;
  int32_t code = kErrUnhandledException;
  Buf<512> why;
  why.Add("uncaught exception");
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      code = kErrHeapOverflow;
    } catch (const std::out_of_range& x) {
      code = kErrRangeCheck;
      why.Add(": ").Add(x.what());
    } catch (const std::length_error& x) {
      code = kErrRangeCheck;
      why.Add(": ").Add(x.what());
    } catch (const std::overflow_error& x) {
      code = kErrArithmeticOverflow;
      why.Add(": ").Add(x.what());
    } catch (const std::underflow_error& x) {
      code = kErrFloatUnderflow;
      why.Add(": ").Add(x.what());
    } catch (const std::exception& x) {
      why.Add(": ").Add(x.what());
    } catch (...) {
    }
  } else {
    why.Add(": terminate without an exception");
  }
  FatalExit(code, 0, why.view());
}

// The main stack ends one stack limit below the start-up frame (plus the
// arguments and environment above it, which the fault window allows for).
// Cheap enough for every request, unlike asking the thread library, which
// parses /proc/self/maps.
void FindStackLow() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  volatile char here = 0;
  auto top = reinterpret_cast<uintptr_t>(&here);
  if (limit.rlim_cur < top) gStackLow = top - static_cast<uintptr_t>(limit.rlim_cur);
}

}  // namespace

namespace {
const RequestLocal<LogSettings> gLogSettings;
}  // namespace

LogSettings& Log() { return *gLogSettings; }

void LogEntry(char severity, std::string_view text) {
  if (!Log().configured) return;
  LogEntryAt(severity, text, LocalNow());
}

void LogEntryAt(char severity, std::string_view text, const std::tm& when) {
  const LogSettings& s = Log();
  if (!s.configured || s.fileName.empty()) return;
  bool created = false;
  auto writeCreationLine = [&](int out) {
    Buf<64> line;
    line.Add(kProgramName).Add(" v").Add(kProgramVersion).Add(" system log created.");
    WriteEntry(out, '>', line.view(), when, s);
  };
  int fd = -1;
  bool decided = false;  // opened (or failed) without the look-up of LogPath
  if (!gInFatal) {
    // The name as written first: a log that opens so is the file the
    // case-insensitive look-up would give, and the look-up is saved.
    std::string path = HostPath(s.fileName);
    if (!path.empty()) {
      do {
        fd = Host().open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno == ENOENT) {
        path = ResolveMissingPath(s.fileName);
        fd = OpenLog(path.c_str(), created, writeCreationLine);
        decided = true;
      }
      decided = decided || fd >= 0;
      if (decided) {
        // What a report from a signal handler will use.
        gLogKey = s.fileName;
        gLogPath = std::move(path);
      }
    }
  }
  if (!decided) fd = OpenLog(LogPath(s.fileName).c_str(), created, writeCreationLine);
  if (fd < 0) return;
  if (created) writeCreationLine(fd);
  if (!text.empty()) {
    WriteEntry(fd, severity, text, when, s);
  } else {
    WriteParts(fd, {kCrLf});
    if (s.logStyle != 0) {
      Buf<128> sep;
      sep.Add("----------  ").Add(WeekdayName(when)).Add(' ').Num(when.tm_mday, 2).Add(' ');
      sep.Add(MonthName(when)).Add(' ').Num((when.tm_year + 1900L) % 100, 2).Add(", ");
      sep.Add(kProgramName).Add(" v").Add(kProgramVersion).Add(" line #").Num(s.nodeNumber);
      WriteLine(fd, sep.view());
    }
  }
  Host().close(fd);
}

std::string IoErrorText(int32_t code) { return std::string(ErrorTextBuf(code).view()); }

std::string MaintainerContact() {
  const char* contact = std::getenv("KIVWEB_MAINTAINER");
  if (contact && *contact) return contact;
  return std::string(kDefaultMaintainer);
}

void InstallFatalReport() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Load the time-zone data now rather than inside a signal handler.
  (void)LocalNow();
  FindStackLow();
  gReserve = std::malloc(64 * 1024);

  // The handlers run on a stack of their own, so a stack overflow is
  // reported too.
  size_t altSize = std::max<size_t>(SIGSTKSZ, 256 * 1024);
  void* alt = ::mmap(nullptr, altSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = altSize;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
  std::atexit(RestoreWindowTitle);
}

void FatalLine(std::string_view text) {
  std::string path = ResolvePath("fatal.err");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  WriteLine(fd, text);
  ::close(fd);
  LogEntry('!', text);
}

namespace {
using ConsoleHook = void (*)();
ConsoleHook& BeforeFatalConsole() {
  static ConsoleHook hook = nullptr;
  return hook;
}
}  // namespace

void SetBeforeFatalConsole(void (*hook)()) { BeforeFatalConsole() = hook; }

void FatalReport(int32_t exitCode, uint64_t address, std::string_view errorText) {
  std::tm now = LocalNow();
  Buf<16> date, time, addr;
  AddDate(date, now);
  AddTime(time, now);
  addr.Hex(address, 8);

  // Console: the process's standard output.
  constexpr std::string_view kMark = "\xFE ";
  auto console = [&](std::string_view line) { WriteParts(1, {kMark, line, kCrLf}); };
  if (ConsoleHook before = BeforeFatalConsole()) before();
  WriteParts(1, {"\a", kCrLf});
  console("A fatal error occured in this program:");
  Buf<128> halted, runtime;
  halted.Add("This program halted at ").Add(date.view()).Add(" on ").Add(time.view());
  console(halted.view());
  runtime.Add("Runtime error [").Num(exitCode).Add("] at [").Add(addr.view()).Add("].");
  console(runtime.view());
  console(errorText);

  FatalLine("A fatal error occurred in this program");
  Buf<128> programHalted;
  programHalted.Add("Program halted at ").Add(date.view()).Add(" on ").Add(time.view());
  FatalLine(programHalted.view());
  FatalLine(runtime.view());
  FatalLine(errorText);
  Buf<512> send;
  send.Add("Please fill in and send form \"bugrep.frm\" to ").Add(MaintainerContact()).Add('.');
  FatalLine(send.view());
  FatalLine("");
  FatalLine("");

  // The bug-report form.
  std::string formPath = ResolvePath("bugrep.frm");
  int fd = ::open(formPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  auto field = [&](std::string_view label, std::string_view value) {
    Buf<512> line;
    line.Add(label);
    for (size_t i = label.size(); i < 41; ++i) line.Add('.');
    line.Add(": ").Add(value);
    WriteLine(fd, line.view());
  };
  WriteLine(fd, "");
  WriteLine(fd, kDashes.substr(0, 80));
  WriteLine(fd, " KIVBBS ERROR REPORT LOG ");
  WriteLine(fd, kDashes.substr(0, 80));
  WriteLine(fd, "");
  Buf<64> product;
  product.Add(kProgramName).Add(' ').Add(kProgramVersion);
  field("The program is part of", product.view());
  field("Program name", program_invocation_name ? program_invocation_name : "");
  Buf<128> error;
  error.Num(exitCode).Add(" / ").Add(ErrorTextBuf(exitCode).view());
  field("Error", error.view());
  Buf<64> when;
  when.Add(time.view()).Add(" / ").Add(date.view());
  field("Time and Date", when.view());
  Buf<8> defCode;
  defCode.Num(defExitCode);
  field("defExitCode", defCode.view());
  const LogSettings& s = Log();
  if (s.configured) {
    field("System name", s.systemName);
    field("System operator", s.sysopName);
    field("Location", s.location);
    field("System path", s.sysPath);
    field("Multiline system", s.multiLine ? "TRUE" : "FALSE");
  } else {
    field("Configuration not loaded", "<nil>");
  }
  WriteLine(fd, "");
  WriteLine(fd, "");
  constexpr std::string_view kOpenFiles = "-- Open files ";
  WriteParts(fd, {kOpenFiles, kDashes.substr(0, 80 - kOpenFiles.size()), kCrLf});
  WriteLine(fd, "");
  ::close(fd);
}

void RunError(int32_t code) {
  std::fflush(stdout);
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  Buf<64> why;
  why.Add("raised by the program");
  FatalExit(code, ImageOffset(pc), why.view());
}

void SetWindowTitle(std::string_view text) {
  WindowTitles& t = *gTitles;
  t.saved = t.title;
  t.isSaved = true;
  t.title.assign(text);
}

const std::string& WindowTitle() { return gTitles->title; }

void RestoreWindowTitle() {
  WindowTitles* t = gTitles.Peek();
  if (t == nullptr || !t->isSaved) return;
  t->title = std::move(t->saved);
  t->saved.clear();
  t->isSaved = false;
}

}  // namespace kiv
