// Whether the shipper and its acknowledgement reader check their invariants where their state changes:
// in builds without NDEBUG and in the address and thread sanitizer builds, whose test runs are there to
// catch a broken one. A broken invariant is an internal error (utl_assert.h).
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SUTS_SHIP_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SUTS_SHIP_SANITIZED_BUILD 1
#endif

#if !defined(NDEBUG) || defined(SUTS_SHIP_SANITIZED_BUILD)
constexpr bool kShipCheckInvariants = true;
#else
constexpr bool kShipCheckInvariants = false;
#endif
