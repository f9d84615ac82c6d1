// The JAM reader over damaged bases: the input is split into .jhr, .jdx,
// .jdt and .jlr (three 32-bit lengths, then the bytes), written into a
// directory of this process's own, and read, navigated, written and
// deleted in. No crash, no read outside a buffer, no endless loop.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "msgbase/jam.h"

namespace {

// Each input becomes the four files of one base, which is opened through the common message base
// interface and used for a whole session. Walks forwards, backwards and by user come first; the
// flag change, deletion and posting follow, so the walks meet the damage as supplied. A broken
// bound ends in abort, which the fuzzer records as a crash.
uint32_t Length(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Write(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path().string() + "/kivfuzz-jam-" +
                    std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string base = dir + "/b";
  size_t at = 12;
  const uint8_t* parts[4];
  size_t sizes[4];
  for (int i = 0; i < 3; ++i) {
    // Clamping to what is left keeps at from passing size: with 20 bytes and a first length of
    // 100, .jhr takes all 8 remaining bytes and the other three files are written empty.
    sizes[i] = std::min<size_t>(Length(data + 4 * i), size - at);
    parts[i] = data + at;
    at += sizes[i];
  }
  parts[3] = data + at;
  sizes[3] = size - at;
  const char* ext[] = {".jhr", ".jdx", ".jdt", ".jlr"};
  for (int i = 0; i < 4; ++i) Write(base + ext[i], parts[i], sizes[i]);

  kiv::MsgBasePtr object;
  if (!kiv::OpenOrCreateBase("J" + base, object)) return 0;
  kiv::MsgBaseObj& b = *object;
  const int32_t high = b.GetHighMsgNum();
  int steps = 0;
  for (b.GoTo(0); b.IsFound() && steps < 2000; b.GoNext(), ++steps) {
    b.ReadHeader();
    Check(b.GetFromName().size() <= 65 && b.GetSubject().size() <= 100);
    b.StartReading();
    for (int lines = 0; !b.EndOfText(); ++lines) {
      // A text that never ends would otherwise just hang, so too many lines count as a failure.
      Check(lines < 300000);
      Check(b.ReadLine(79).size() <= 79);
    }
    Check(b.GetWholeText().size() <= kiv::jam::kWholeTextRoom);
  }
  // Starting above the highest number lets the backward walk include the last message; the
  // comparison avoids signed overflow at INT32_MAX.
  b.GoTo(high < INT32_MAX ? high + 1 : high);
  for (b.GoPrevious(), steps = 0; b.IsFound() && steps < 2000; b.GoPrevious(), ++steps) b.ReadHeader();
  for (b.FirstForUser("All", "Sysop Kiv"), steps = 0; b.FoundForUser() && steps < 2000;
       b.NextForUser(), ++steps) {
  }
  b.GetLastRead(0, 0x12345678);
  if (b.GoLast() != 0) {
    b.SetReceivedFlag(true);
    b.RewriteHeader();
    b.DeleteMessage();
  }
  b.NewMessage();
  b.SetToName("All");
  b.PutKludgeLine("\x01MSGID: 2:280/1 12345678");
  b.PutLine("text");
  b.WriteMessage();
  kiv::CloseAndFreeBase(object);
  return 0;
}
