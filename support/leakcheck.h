// KIV_LEAK_CHECKED is defined when the build runs under AddressSanitizer's
// leak check, which must see memory the process would otherwise leave to
// its exit, and must be told of memory it cannot scan.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KIV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_LEAK_CHECKED 1
#endif
#endif
