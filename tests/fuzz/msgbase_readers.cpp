// Feeds arbitrary bytes to the Hudson and Squish readers as the files of a
// base, then opens it, walks every message both ways, reads headers and
// texts, scans for a user, reads last-read pointers, and posts, rewrites and
// deletes a message in it.
//
// Input: one format byte (even: Hudson, odd: Squish), then for each file a
// 16-bit little-endian length followed by that many bytes (cut at the input's
// end). Hudson: msginfo.bbs, msghdr.bbs, msgidx.bbs, msgtoidx.bbs,
// msgtxt.bbs, lastread.bbs. Squish: .SQD, .SQI, .SQL.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/hudson.h"
#include "msgbase/squish.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kivfuzz-msgbase-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Exercise(kiv::MsgBaseObj& base) {
  if (base.OpenBase() != 0) {
    base.CloseBase();
    return;
  }
  int steps = 0;
  for (base.GoTo(0); base.IsFound() && steps < 300; base.GoNext(), ++steps) {
    base.ReadHeader();
    base.GetFromName();
    base.GetDateText();
    base.GetOrigAddr();
    base.StartReading();
    for (int lines = 0; lines < 400 && !base.EndOfText(); ++lines) base.ReadLine(79);
  }
  for (steps = 0; steps < 300; ++steps) {
    base.GoPrevious();
    if (!base.IsFound()) break;
    base.ReadHeader();
  }
  base.GoLast();
  base.CountMessages();
  base.GetLastRead(3, 0);
  base.FirstForUser("Sysop", "All");
  for (steps = 0; steps < 300 && base.FoundForUser(); ++steps) base.NextForUser();

  base.NewMessage();
  base.SetToName("Sysop");
  base.PutLine("fuzz");
  base.WriteMessage();
  base.GoTo(1);
  if (base.IsFound()) {
    base.ReadHeader();
    base.SetReceivedFlag(true);
    base.RewriteHeader();
    base.DeleteMessage();
  }
  base.SetLastRead(2, 7, 0);
  base.CloseBase();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool squish = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int files = squish ? 3 : 6;
  std::vector<std::string_view> parts;
  for (int i = 0; i < files; ++i) {
    size_t length = 0;
    if (rest.size() >= 2) {
      length = static_cast<uint8_t>(rest[0]) | static_cast<size_t>(static_cast<uint8_t>(rest[1])) << 8;
      rest.remove_prefix(2);
    } else {
      rest = {};
    }
    length = std::min(length, rest.size());
    parts.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  const std::string& dir = WorkDir();
  if (squish) {
    const char* ext[] = {".SQD", ".SQI", ".SQL"};
    for (int i = 0; i < 3; ++i) Write(dir + "/area" + ext[i], parts[static_cast<size_t>(i)]);
    kiv::SquishMsgBase base;
    base.SetBasePath(dir + "/area");
    Exercise(base);
  } else {
    const char* names[] = {"msginfo.bbs", "msghdr.bbs", "msgidx.bbs",
                           "msgtoidx.bbs", "msgtxt.bbs", "lastread.bbs"};
    for (int i = 0; i < 6; ++i) Write(dir + "/" + names[i], parts[static_cast<size_t>(i)]);
    kiv::HudsonMsgBase base;
    base.SetBasePath("001" + dir + "/");
    Exercise(base);
  }
  return 0;
}
