#include "msgbase/areaview.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "msgbase/jam.h"
#include "msgbase/msgbase.h"
#include "msgbase/posting.h"
#include "platform/fileobj.h"
#include "support/crc.h"
#include "support/strings.h"

namespace kiv {

namespace {

// Bytes read at once while a JAM base is scanned.
constexpr std::size_t kScanWindow = 1 << 20;
// The most of one message text a text search looks at.
constexpr uint32_t kTextSearchRoom = 1 << 18;

struct Caller {
  std::string name, handle;  // upper-cased, trimmed
  int32_t record = -1;
};

Caller SessionCaller() {
  const auto u = Session().exitInfo.User();
  Caller c;
  c.name = Trim(SupCase(GetPString(u, UserRecord::kName)));
  c.handle = Trim(SupCase(GetPString(u, UserRecord::kHandle)));
  c.record = SessionUserRecord();
  return c;
}

bool IsCaller(const Caller& c, std::string_view name) {
  const std::string n = Trim(SupCase(name));
  return !n.empty() && (n == c.name || (!c.handle.empty() && n == c.handle));
}

MsgBasePtr OpenExisting(const MsgAreaRecord& area, const MsgAreaExtRecord& ext) {
  MsgBasePtr base = CreateBaseObject(AreaMsgId(area, ext));
  if (base && (!base->BaseExists() || base->OpenBase() != kMbOk)) base.reset();
  return base;
}

// A case-insensitive matcher: the needle upper-cased once, each haystack
// through the same table.
class Matcher {
 public:
  explicit Matcher(std::string_view needle) {
    for (int c = 0; c < 256; ++c) upper_[static_cast<std::size_t>(c)] = UpCaseChar(static_cast<char>(c));
    for (char c : needle) needle_ += Up(c);
  }
  bool Empty() const { return needle_.empty(); }
  bool In(std::string_view hay) {
    if (hay.size() < needle_.size()) return false;
    work_.resize(hay.size());
    for (std::size_t i = 0; i < hay.size(); ++i) work_[i] = Up(hay[i]);
    return work_.find(needle_) != std::string::npos;
  }

 private:
  char Up(char c) const { return upper_[static_cast<unsigned char>(c)]; }
  std::array<char, 256> upper_{};
  std::string needle_, work_;
};

struct Candidate {
  int32_t number;
  std::string_view from, to, subject;
  bool isPrivate;
};

bool Visible(const Candidate& m, const Caller& caller, bool sysop) {
  return !m.isPrivate || sysop || IsCaller(caller, m.to) || IsCaller(caller, m.from);
}

bool HeaderMatches(const Candidate& m, int32_t fields, Matcher& matcher) {
  return ((fields & kSearchSubject) && matcher.In(m.subject)) ||
         ((fields & kSearchSender) && matcher.In(m.from)) ||
         ((fields & kSearchAddressee) && matcher.In(m.to));
}

// Opens an area's JAM header and index for reading and hands the number of
// each live index record, from place start(base) on, to visit; the walk
// stops after the group of records in which visit returned false.
template <typename Start, typename Visit>
void WalkJamIndex(const MsgAreaRecord& area, Start start, Visit visit) {
  FileObj jhr, jdx;
  for (auto [file, e] : {std::pair{&jhr, ".jhr"}, std::pair{&jdx, ".jdx"}}) {
    file->SetOpenMode(kAccessRead | kDenyNone);
    file->Assign(area.BasePath() + e);
    if (!file->Open(1)) {
      file->IoResult();
      return;
    }
  }
  std::array<std::byte, 4> word{};
  jhr.Seek(jam::kCtlBaseMsgNum.offset);
  if (jhr.BlkRead(word.data(), 4) != 4) {
    jhr.IoResult();
    return;
  }
  const int64_t base = GetU32(word, 0);
  const int64_t entries = jdx.FileSize() / static_cast<int64_t>(jam::kIndexSize);
  std::vector<std::byte> group(8192 * jam::kIndexSize);
  for (int64_t k = start(base); k < entries;) {
    const int64_t n = std::min<int64_t>(8192, entries - k);
    jdx.Seek(k * static_cast<int64_t>(jam::kIndexSize));
    const int32_t got = jdx.BlkRead(group.data(), static_cast<int32_t>(n * jam::kIndexSize));
    jdx.IoResult();
    const int64_t records = std::max(0, got) / static_cast<int64_t>(jam::kIndexSize);
    if (records <= 0) break;
    bool more = true;
    for (int64_t r = 0; r < records; ++r)
      if (GetU32(group, static_cast<std::size_t>(r) * jam::kIndexSize + 4) != jam::kNone)
        more = visit(base + k + r);
    if (!more) break;
    k += records;
  }
}

// JAM: the header file read front to back in large pieces, each header
// taken only where the index points at it (so an old copy of a header
// never counts), texts read only for a text search.
bool SearchJam(const std::string& basePath, const SearchQuery& q, const Caller& caller,
               std::vector<int32_t>& hits) {
  FileObj jhr, jdx, jdt;
  for (auto [file, ext] : {std::pair{&jhr, ".jhr"}, std::pair{&jdx, ".jdx"}, std::pair{&jdt, ".jdt"}}) {
    file->SetOpenMode(kAccessRead | kDenyNone);
    file->Assign(basePath + ext);
    if (!file->Open(1)) {
      file->IoResult();
      return false;
    }
  }
  std::array<std::byte, jam::kControlSize> control{};
  jhr.Seek(0);
  if (jhr.BlkRead(control.data(), static_cast<int32_t>(control.size())) !=
      static_cast<int32_t>(control.size())) {
    jhr.IoResult();
    return false;
  }
  const int64_t baseNumber = GetU32(control, jam::kCtlBaseMsgNum.offset);
  const int64_t indexBytes = jdx.FileSize();
  std::vector<std::byte> index(static_cast<std::size_t>(std::max<int64_t>(0, indexBytes)));
  jdx.Seek(0);
  const int32_t gotIndex = index.empty() ? 0 : jdx.BlkRead(index.data(), static_cast<int32_t>(index.size()));
  jdx.IoResult();
  const int64_t entries = std::max<int32_t>(0, gotIndex) / static_cast<int64_t>(jam::kIndexSize);

  Matcher matcher(q.text);
  const bool textSearch = (q.fields & kSearchText) != 0;
  const int64_t size = jhr.FileSize();
  std::vector<std::byte> window(kScanWindow + jam::kHeaderSize + jam::kSubfieldRoom);
  std::string text;
  int64_t windowStart = 0, windowEnd = 0;
  auto load = [&](int64_t at) {
    jhr.Seek(at);
    const int32_t got = jhr.BlkRead(window.data(), static_cast<int32_t>(window.size()));
    jhr.IoResult();
    windowStart = at;
    windowEnd = at + std::max<int32_t>(0, got);
  };
  for (int64_t at = jam::kControlSize; at + static_cast<int64_t>(jam::kHeaderSize) <= size;) {
    if (at + static_cast<int64_t>(jam::kHeaderSize + jam::kSubfieldRoom) > windowEnd || at < windowStart)
      load(at);
    if (at + static_cast<int64_t>(jam::kHeaderSize) > windowEnd) break;
    const std::span<const std::byte> h(window.data() + (at - windowStart),
                                       static_cast<std::size_t>(windowEnd - at));
    if (std::memcmp(h.data(), "JAM\0", 4) != 0) {
      // Not a header: look for the next signature.
      ++at;
      const auto* start = reinterpret_cast<const char*>(h.data()) + 1;
      const auto* found = static_cast<const char*>(
          memmem(start, h.size() - 1, "JAM\0", 4));
      at = found ? at + (found - start) : windowEnd - 3;
      continue;
    }
    const uint32_t subLen = GetU32(h, jam::kHdrSubfieldLen.offset);
    const int64_t next = at + static_cast<int64_t>(jam::kHeaderSize) + subLen;
    const int64_t number = GetU32(h, jam::kHdrMsgNum.offset);
    const uint32_t attr = GetU32(h, jam::kHdrAttribute.offset);
    const int64_t k = number - baseNumber;
    const bool current = k >= 0 && k < entries &&
                         GetU32(index, static_cast<std::size_t>(k) * jam::kIndexSize + 4) ==
                             static_cast<uint32_t>(at);
    if (current && (attr & jam::kDeleted) == 0 && (q.before <= 0 || number < q.before)) {
      Candidate m{static_cast<int32_t>(number), {}, {}, {}, (attr & jam::kPrivate) != 0};
      const std::size_t end =
          jam::kHeaderSize + std::min<std::size_t>({subLen, jam::kSubfieldRoom, h.size() - jam::kHeaderSize});
      for (std::size_t pos = jam::kHeaderSize; pos + 8 <= end;) {
        const uint16_t id = GetU16(h, pos);
        const std::size_t len = std::min<std::size_t>(GetU32(h, pos + 4), end - pos - 8);
        const std::string_view data(reinterpret_cast<const char*>(h.data() + pos + 8), len);
        if (id == jam::kSfSender) m.from = data;
        else if (id == jam::kSfReceiver) m.to = data;
        else if (id == jam::kSfSubject) m.subject = data;
        pos += 8 + len;
      }
      if (Visible(m, caller, q.sysop)) {
        bool match = HeaderMatches(m, q.fields, matcher);
        if (!match && textSearch) {
          const uint32_t length = std::min(GetU32(h, jam::kHdrTextLength.offset), kTextSearchRoom);
          text.resize(length);
          jdt.Seek(GetU32(h, jam::kHdrTextOffset.offset));
          const int32_t got = length ? jdt.BlkRead(text.data(), static_cast<int32_t>(length)) : 0;
          jdt.IoResult();
          text.resize(static_cast<std::size_t>(std::max(0, got)));
          match = matcher.In(text);
        }
        if (match) hits.push_back(m.number);
      }
    }
    at = next > at ? next : at + 1;
  }
  return true;
}

// Any format through the message-base object.
void SearchObject(MsgBaseObj& base, const SearchQuery& q, const Caller& caller,
                  std::vector<int32_t>& hits) {
  Matcher matcher(q.text);
  std::string text;
  for (base.GoTo(1); base.IsFound(); base.GoNext()) {
    const int32_t number = base.GetMsgNum();
    if (q.before > 0 && number >= q.before) break;
    base.ReadHeader();
    if (base.IsDeleted()) continue;
    const std::string from = base.GetFromName(), to = base.GetToName(), subject = base.GetSubject();
    const Candidate m{number, from, to, subject, base.IsPrivate()};
    if (!Visible(m, caller, q.sysop)) continue;
    bool match = HeaderMatches(m, q.fields, matcher);
    if (!match && (q.fields & kSearchText)) {
      text.clear();
      base.StartReading();
      while (!base.EndOfText() && text.size() < kTextSearchRoom) {
        text += base.ReadLine(255);
        text += '\n';
      }
      match = matcher.In(text);
    }
    if (match) hits.push_back(number);
  }
}

// The places of an area's messages (deleted ones not counted), in
// ascending order of their numbers.
class MessagePlaces {
 public:
  MessagePlaces(const MsgAreaRecord& area, const MsgAreaExtRecord& ext) {
    if (area.AreaNum() == 0) return;
    if (area.IsJam()) {
      LoadJam(area);
    } else if (ext.U8(MsgAreaExtRecord::kKivAttribute) & MsgAreaExtRecord::kKivSquish) {
      sqi_.SetOpenMode(kAccessRead | kDenyNone);
      sqi_.Assign(area.BasePath() + ".SQI");
      if (sqi_.Open(1)) sqiCount_ = sqi_.FileSize() / kSqiEntry;
      sqi_.IoResult();
    } else {
      LoadHudson(area.AreaNum());
    }
  }
  int32_t Count() const {
    return sqiCount_ >= 0 ? sqiCount_ : static_cast<int32_t>(numbers_.size());
  }
  // The place of the first message numbered number or above.
  int32_t PlaceOf(int32_t number) {
    if (sqiCount_ < 0)
      return static_cast<int32_t>(std::lower_bound(numbers_.begin(), numbers_.end(), number) - numbers_.begin());
    int32_t lo = 0, hi = sqiCount_;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (SquishId(mid) < static_cast<int64_t>(number)) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  // The number of the message at place k, 0 when there is none.
  int32_t NumberAt(int32_t k) {
    if (k < 0 || k >= Count()) return 0;
    if (sqiCount_ < 0) return numbers_[static_cast<std::size_t>(k)];
    return static_cast<int32_t>(std::min<int64_t>(SquishId(k), INT32_MAX));
  }

 private:
  static constexpr int32_t kSqiEntry = 12;

  int64_t SquishId(int32_t k) {
    std::array<std::byte, kSqiEntry> e{};
    sqi_.Seek(int64_t{k} * kSqiEntry);
    const int32_t got = sqi_.BlkRead(e.data(), kSqiEntry);
    sqi_.IoResult();
    return got == kSqiEntry ? GetU32(e, 4) : INT64_MAX;
  }

  void LoadJam(const MsgAreaRecord& area) {
    WalkJamIndex(area, [](int64_t) { return int64_t{0}; }, [this](int64_t number) {
      if (number <= INT32_MAX) numbers_.push_back(static_cast<int32_t>(number));
      return true;
    });
  }

  // msgidx.bbs: 3 bytes per message of every board, number (FFFF for a
  // deleted message) and board; the board's numbers sorted, once each.
  void LoadHudson(int32_t board) {
    FileObj idx;
    idx.SetOpenMode(kAccessRead | kDenyNone);
    idx.Assign(GetMsgBasePath() + "msgidx.bbs");
    if (!idx.Open(1)) {
      idx.IoResult();
      return;
    }
    std::vector<std::byte> window(3 * 8192);
    for (int64_t at = 0;;) {
      idx.Seek(at);
      const int32_t got = idx.BlkRead(window.data(), static_cast<int32_t>(window.size()));
      idx.IoResult();
      const int32_t entries = std::max(0, got) / 3;
      if (entries <= 0) break;
      for (int32_t e = 0; e < entries; ++e) {
        const uint16_t number = GetU16(window, static_cast<std::size_t>(e) * 3);
        if (GetU8(window, static_cast<std::size_t>(e) * 3 + 2) == board && number != 0 && number != 0xFFFF)
          numbers_.push_back(number);
      }
      at += int64_t{entries} * 3;
    }
    std::sort(numbers_.begin(), numbers_.end());
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
  }

  std::vector<int32_t> numbers_;
  FileObj sqi_;
  int32_t sqiCount_ = -1;
};

}  // namespace

int32_t AreaUnreadCount(const MsgAreaRecord& area, const MsgAreaExtRecord& ext,
                        int32_t& firstUnread) {
  firstUnread = 0;
  const Caller caller = SessionCaller();
  if (caller.record < 0 || area.AreaNum() == 0) return 0;
  const int32_t lastRead = std::max(0, AreaLastRead(area));
  if (area.IsJam()) {
    // Deleted messages have no index entry left: the index tail alone
    // gives the count.
    int32_t count = 0;
    WalkJamIndex(
        area, [&](int64_t base) { return std::max<int64_t>(0, int64_t{lastRead} + 1 - base); },
        [&](int64_t number) {
          if (firstUnread == 0) firstUnread = static_cast<int32_t>(number);
          return ++count < kUnreadCountCap;
        });
    return count;
  }
  MessagePlaces places(area, ext);
  const int32_t k = lastRead < INT32_MAX ? places.PlaceOf(lastRead + 1) : places.Count();
  firstUnread = places.NumberAt(k);
  return std::min(places.Count() - k, kUnreadCountCap);
}

int32_t ListPageStart(const MsgAreaRecord& area, const MsgAreaExtRecord& ext, int32_t msgnum,
                      int32_t perpage, bool newestFirst, int32_t& page, int32_t& pages) {
  perpage = std::max(1, perpage);
  MessagePlaces places(area, ext);
  const int32_t total = places.Count();
  pages = std::max(1, (total + perpage - 1) / perpage);
  if (msgnum >= 0 && total > 0) {
    const int32_t k = std::min(places.PlaceOf(msgnum), total - 1);
    page = (newestFirst ? total - 1 - k : k) / perpage + 1;
  }
  page = std::clamp(page, 1, pages);
  if (total == 0) return -1;
  const int32_t first = (page - 1) * perpage;
  return places.NumberAt(newestFirst ? total - 1 - first : first);
}

bool MarkAreaRead(const MsgAreaRecord& area, const MsgAreaExtRecord& ext) {
  const Caller caller = SessionCaller();
  if (caller.record < 0 || area.AreaNum() == 0) return false;
  const int32_t highest = AreaHighest(area);
  if (highest <= AreaLastRead(area)) return true;
  MsgBasePtr base = OpenExisting(area, ext);
  if (!base) return false;
  const std::string name = GetPString(Session().exitInfo.User(), UserRecord::kName);
  base->SetLastRead(caller.record, highest, JamStrCrc(name));
  CloseAndFreeBase(base);
  return true;
}

std::vector<int32_t> SearchArea(const MsgAreaRecord& area, const MsgAreaExtRecord& ext,
                                const SearchQuery& query, bool& more) {
  more = false;
  std::vector<int32_t> hits;
  if (area.AreaNum() == 0 || Trim(query.text).empty() || query.maxHits <= 0) return hits;
  SearchQuery q = query;
  q.text = Trim(query.text);
  const Caller caller = SessionCaller();
  if (area.IsJam()) {
    if (!SearchJam(area.BasePath(), q, caller, hits)) return {};
  } else {
    MsgBasePtr base = OpenExisting(area, ext);
    if (!base) return hits;
    SearchObject(*base, q, caller, hits);
    CloseAndFreeBase(base);
  }
  std::sort(hits.begin(), hits.end(), std::greater<>());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  if (hits.size() > static_cast<std::size_t>(q.maxHits)) {
    more = true;
    hits.resize(static_cast<std::size_t>(q.maxHits));
  }
  return hits;
}

}  // namespace kiv
