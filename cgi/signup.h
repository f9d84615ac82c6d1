// Web sign-ups: a new user record from the web, added in one locked step
// (bbsdata/users AddNewUser), with at most KIVWEB_SIGNUP_LIMIT sign-ups per
// client address (REMOTE_ADDR) within an hour, counted in signup.dat in
// the system directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bbsdata/session.h"

namespace kiv {

constexpr int32_t kSignupNameTaken = -1;
constexpr int32_t kSignupThrottled = -2;
constexpr int32_t kSignupFailed = -3;

// Sign-ups allowed per address and hour (KIVWEB_SIGNUP_LIMIT, default 3;
// 0 for no limit).
int32_t SignupLimit();

// Adds user and ext as a new user: the record number, or kSignupNameTaken,
// kSignupThrottled (the address has had its sign-ups this hour) or
// kSignupFailed (the user base or the count is busy, or a write failed).
int32_t AddWebUser(std::span<const std::byte, kUserRecordSize> user,
                   std::span<const std::byte, kUserExtBufferSize> ext);

}  // namespace kiv
