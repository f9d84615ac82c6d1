// Downloads of files from the board's file areas: the file named by a file
// area (record of files.ra) and a record of its file base, sent as the
// whole response, after the board's checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

class WebRequest;

// Results of SendAreaFile. kDownloadSent and kDownloadRangeRefused mean the
// response is complete; for the others nothing has been sent.
enum DownloadResult : int32_t {
  kDownloadSent = 0,
  kDownloadNoAccess = 1,       // no such area, or its download level refuses the caller
  kDownloadNoFile = 2,         // no such record, a comment, deleted, not available, missing
  kDownloadOverLimit = 3,      // more than the caller's daily download limit left
  kDownloadNotOnDisk = 4,      // the file cannot be opened
  kDownloadBadName = 5,        // the file base's name is no plain file name
  kDownloadRangeRefused = 6,   // a Range past the end: answered 416
  kDownloadBusy = 7,           // the counters could not be updated
  kDownloadNotLoggedOn = 8,
};

// Sends file record fileRecord (0-based) of files.ra record areaRecord
// (1-based) to the logged-on caller: the area's download level (B) and
// the file's flags are checked, then the caller's daily limit (not for a
// free file; remainingKb receives what is left of it), then the caller's
// and the file's download counters are raised under their locks and the
// file goes out in pieces of kDownloadPiece bytes, with Content-Length,
// Content-Disposition (the long name), Last-Modified and Accept-Ranges;
// one "bytes=" range of the Range header (honoured unless an If-Range
// names another date) gives 206 with Content-Range. The path is the
// area's directory and the file base's short name only.
int32_t SendAreaFile(WebRequest& request, int32_t areaRecord, int32_t fileRecord,
                     int32_t& remainingKb);

constexpr int64_t kDownloadPiece = 65536;

// A byte range of a file of size bytes from a Range header value: true with
// first and last (inclusive) for one satisfiable "bytes=" range; false with
// unsatisfiable set for a range past the end; false otherwise (the header
// is ignored: several ranges, other units, malformed).
bool ParseByteRange(std::string_view header, int64_t size, int64_t& first, int64_t& last,
                    bool& unsatisfiable);

// Whether a name from a file base may be joined to a directory: not empty,
// no separator, drive colon or control character, not "." or "..".
bool PlainFileName(std::string_view name);

// The Content-Disposition value for a code page 437 file name: an ASCII
// fallback in quotes and the UTF-8 form in filename*.
std::string ContentDisposition(std::string_view cp437Name);

}  // namespace kiv
