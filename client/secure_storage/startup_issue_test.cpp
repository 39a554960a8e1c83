/*
 * Pins the wording and the precedence that turn start-up failure messages into issue classes,
 * rejection codes and gate answers. Tables of literal messages go through the text functions, and
 * real exception objects go through the overloads that look at type as well as text. The literals
 * are written out here and not taken from the marker table, so a changed marker shows up as a
 * failing row.
 */
#include "client/secure_storage/startup_issue.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/secure_storage/storage_errors.h"

namespace kq {
namespace {

// Rows with two markers check precedence, and the malformed rejections check the exact shape a
// clock skew needs. "code=invalid" still counts as clock skew, because the code may be any run of
// word characters, while "clock_skewed" falls back to key_rejected because the detail is compared
// whole. The lower-case "v3" row shows that matching is case-sensitive. The deferred and waived
// rows do hold table markers, but those markers have no class.
TEST(StartupIssueClass, MessagesClassifyFirstMatchFirst) {
  const struct {
    const char* message;
    const char* issue;
  } rows[] = {
      {"SecureStorageLockedException: device identity unavailable (smbios_load)", "locked"},
      // The lock wins over everything else in the text.
      {"device identity unavailable; V3 key operation rejected (code=1003, detail=clock_skew)", "locked"},
      {"StateError: V3 key operation network failure: connection refused", "network"},
      {"V3 bootstrap failed: timeout", "network"},
      {"V3 key operation network failure: V3 key operation rejected (code=4007)", "network"},
      {"StateError: V3 key operation rejected (code=1003, detail=clock_skew)", "clock_skew"},
      {"V3 key operation rejected (code=invalid, detail=clock_skew)", "clock_skew"},
      {"V3 key operation rejected (code=4007) then V3 key operation rejected (code=1003, detail=clock_skew)",
       "clock_skew"},
      {"V3 key operation rejected (code=1003, detail=clock_skewed)", "key_rejected"},
      {"V3 key operation rejected (code=1003, detail=clock-skew)", "key_rejected"},
      {"V3 key operation rejected (code=1003, detail=clock_skew", "key_rejected"},
      {"V3 key operation rejected (code=4007)", "key_rejected"},
      {"V3 key operation rejected (code=invalid)", "key_rejected"},
      {"authentication operation must settle before key rotation", "key_journal"},
      {"unresolved identity operation belongs to another account", "key_journal"},
      {"pending refresh proof unavailable", "key_journal"},
      {"identity storage reload failed", "identity_storage"},
      {"identity storage commit failed", "identity_storage"},
      {"StateError: identity storage not ready", "identity_storage"},
      {"secure storage key state unstable", "identity_storage"},
      {"storage keyring not writable", "identity_storage"},
      {"secure storage has no write key", "identity_storage"},
      {"protected storage field unreadable", "identity_storage"},
      // Near misses of the markers are other failures.
      {"V3 refresh proof unavailable", "other"},
      {"V3 bootstrap unavailable", "other"},
      {"v3 key operation network failure", "other"},
      {"secure storage adoption deferred (host lookup failed)", "other"},
      {"secure waived identity pending", "other"},
      {"", "other"},
  };
  // The message is streamed into the failure output because all rows share one assertion, whose
  // location alone would not tell them apart.
  for (const auto& row : rows)
    EXPECT_EQ(startupIssueClassText(classifyStartupIssue(row.message)), row.issue) << row.message;
}

// Covers what a plain text cannot: the type check, the rethrow of an exception_ptr, and the two
// inputs that carry no message.
TEST(StartupIssueClass, ErrorsClassifyByTextAndByKind) {
  // The constructor wraps the detail as "device identity unavailable (absent_expected)", so this
  // also ties the exception's wording to the lock marker.
  EXPECT_EQ(classifyStartupIssue(DeviceIdentityUnavailable("absent_expected")), StartupIssueClass::locked);
  EXPECT_EQ(classifyStartupIssue(StateError("identity storage commit failed")), StartupIssueClass::identityStorage);
  // The key operation's network failure is known by its kind, whatever its text.
  EXPECT_EQ(classifyStartupIssue(KeyOperationNetworkException("socket closed")), StartupIssueClass::network);
  // The lock marker outranks the exception's type, so the type check must not come first.
  EXPECT_EQ(classifyStartupIssue(KeyOperationNetworkException("device identity unavailable (x)")),
            StartupIssueClass::locked);
  EXPECT_EQ(classifyStartupIssue(std::make_exception_ptr(StateError("pending refresh proof unavailable"))),
            StartupIssueClass::keyJournal);
  // An empty pointer must be answered without being rethrown.
  EXPECT_EQ(classifyStartupIssue(std::exception_ptr()), StartupIssueClass::other);
  // An int is not a std::exception, so it takes the catch-all branch.
  EXPECT_EQ(classifyStartupIssue(std::make_exception_ptr(42)), StartupIssueClass::other);
}

// A code must be decimal and fit in 64 bits. The twenty nines exceed 9223372036854775807 and give
// none, not a truncated number. The row with "invalid" before 5000 shows that the search goes on
// past an unusable code, and the bare "rejected" row that the code part is required.
TEST(StartupIssueClass, RejectionCodes) {
  const struct {
    const char* message;
    std::optional<std::int64_t> code;
  } rows[] = {
      {"V3 key operation rejected (code=4007)", 4007},
      {"StateError: V3 key operation rejected (code=1003, detail=clock_skew)", 1003},
      {"V3 key operation rejected (code=invalid)", std::nullopt},
      {"V3 key operation rejected (code=invalid) after V3 key operation rejected (code=5000)", 5000},
      {"V3 key operation rejected (code=99999999999999999999)", std::nullopt},
      {"V3 key operation rejected", std::nullopt},
      {"identity storage not ready", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(keyRejectionCode(row.message), row.code) << row.message;
}

// The four booleans stand in the order of the four checks below. Each row expects at most one yes,
// so a marker that answers a second question fails here. The last row has an issue class,
// identity_storage, yet answers none of the questions: sharing that class with the key-unavailable
// messages is not enough.
TEST(StartupIssueClass, GateQuestions) {
  const struct {
    const char* message;
    bool waived, deferred, unavailable, keyUnavailable;
  } rows[] = {
      {"WaivedIdentityPendingException: secure waived identity pending", true, false, false, false},
      {"secure storage adoption deferred (host lookup failed)", false, true, false, false},
      {"device identity unavailable (smbios_load)", false, false, true, false},
      {"storage keyring not writable", false, false, false, true},
      {"secure storage has no write key", false, false, false, true},
      {"protected storage field unreadable", false, false, false, true},
      {"identity storage not ready", false, false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isWaivedIdentityPending(row.message), row.waived) << row.message;
    EXPECT_EQ(isStorageAdoptionDeferred(row.message), row.deferred) << row.message;
    EXPECT_EQ(isDeviceIdentityUnavailable(row.message), row.unavailable) << row.message;
    EXPECT_EQ(isStorageKeyUnavailable(row.message), row.keyUnavailable) << row.message;
  }
}

}  // namespace
}  // namespace kq
