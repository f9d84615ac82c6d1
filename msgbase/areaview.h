// What a message area looks like to the caller: the messages above the
// caller's last-read pointer (kept in the base's own last-read file, so the
// running board sees the same), marking an area read, and searching the
// headers or texts of an area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bbsdata/areas.h"

namespace kiv {

// The messages of the area numbered above the session user's last-read
// pointer (deleted ones not counted); firstUnread receives the lowest of
// them, 0 when there is none. 0 without a base or a session user. At most
// kUnreadCountCap are counted.
int32_t AreaUnreadCount(const MsgAreaRecord& area, const MsgAreaExtRecord& ext,
                        int32_t& firstUnread);
constexpr int32_t kUnreadCountCap = 1000000;

// Moves the session user's last-read pointer of the area to its highest
// message (never back). False without a base or a session user.
bool MarkAreaRead(const MsgAreaRecord& area, const MsgAreaExtRecord& ext);

// Where a page of a message list starts: the area's messages (deleted
// ones not counted) in pages of perpage, from the oldest or the newest.
// pages receives their number (at least 1); with msgnum >= 0 page becomes
// the page holding the first message numbered msgnum or above, otherwise
// it is kept between 1 and pages. The number of the page's first message,
// -1 for an empty area. Each format is read as cheaply as it allows: a JAM
// base's index, one pass over Hudson's msgidx.bbs, a Squish index by
// halving.
int32_t ListPageStart(const MsgAreaRecord& area, const MsgAreaExtRecord& ext, int32_t msgnum,
                      int32_t perpage, bool newestFirst, int32_t& page, int32_t& pages);

// What a search looks in.
enum SearchField : int32_t {
  kSearchSubject = 1,
  kSearchSender = 2,
  kSearchAddressee = 4,
  kSearchText = 8,
};

struct SearchQuery {
  int32_t fields = kSearchSubject | kSearchSender;
  std::string text;       // found without regard to case; empty finds nothing
  int32_t before = 0;     // only messages numbered below it; 0 for all
  int32_t maxHits = 20;
  bool sysop = false;     // the caller may read private messages to others
};

// The numbers of the messages of the area that match, newest first, at
// most maxHits; more is set when further matches follow. A private
// message is only found for its addressee and its sender (and the area's
// sysop when sysop is set).
std::vector<int32_t> SearchArea(const MsgAreaRecord& area, const MsgAreaExtRecord& ext,
                                const SearchQuery& query, bool& more);

}  // namespace kiv
