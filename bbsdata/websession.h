// The secret of each web login. A login gets 128 random bits from the
// system's generator; the browser keeps them in an HttpOnly cookie and
// every signed-in request must bring them back. The board side keeps only
// their SHA-256 digest, beside the node the login occupies, in
// websess.dat (SysPath), a file of KivWEB's own that the board's lines
// never read. Records are changed in place under the NodeAllocationLock;
// there is no work file, so a killed process leaves nothing behind (a torn
// record matches no secret and just ends that login).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bbsdata/record.h"

namespace kiv {

// ---- websess.dat (record k belongs to web node 1000 + k) ------------------------
//  offset  size  field
//       0     4  Node      i32, the node of the login; 0 for none
//       4     4  Record    i32, the users.bbs record of the login
//       8     4  Created   i32, Unix time of the login
//      12     4  reserved  zero
//      16    32  Digest    SHA-256 of the 16 secret bytes
class WebSessionRecord : public RecordImage<48> {
 public:
  static constexpr std::size_t kNode = 0;
  static constexpr std::size_t kRecord = 4;
  static constexpr std::size_t kCreated = 8;
  static constexpr std::size_t kDigest = 16;
  static constexpr std::size_t kDigestSize = 32;
};
static_assert(WebSessionRecord::kDigest + WebSessionRecord::kDigestSize == WebSessionRecord::kSize);

constexpr std::size_t kWebSecretBytes = 16;  // 128 bits
// The secret as the cookie carries it: 32 lower-case hex digits.
constexpr std::size_t kWebSecretTextSize = 2 * kWebSecretBytes;

std::string WebSessionFileName();

// A new secret for node's login of users.bbs record `record`, replacing the
// node's earlier one; its text, or "" when no random bytes could be had,
// the lock was not had or the record could not be written (then the node
// has no secret at all).
std::string CreateWebSecret(int32_t node, int32_t record);

// The secret text is the one of node's current login of `record`.
bool WebSecretMatches(int32_t node, int32_t record, std::string_view secretText);

// Drops node's secret (under the NodeAllocationLock); true when none is
// left.
bool DropWebSecret(int32_t node);

}  // namespace kiv
