/*
 * Turns the text of a start-up failure into an issue class, a rejection code or a yes/no answer by
 * searching it for fixed substrings. One ordered constant table feeds both the classes and the
 * questions, so a message can have a class, an answer, both or neither. An exception is reduced to
 * its what() text, with its type consulted for a single kind, and an exception_ptr is rethrown to
 * reach the same path. Nothing is kept between calls.
 */
#include "client/secure_storage/startup_issue.h"

#include <array>
#include <cctype>
#include <climits>

#include "client/foundation/errors/storage_exceptions.h"

namespace kq {
namespace {

// The message markers, in matching order. The texts are those the store and the key operations
// raise; the gate's choice of screen and of its retries depends on them word for word. A marker
// with no issue class only answers one of the gate's questions.
enum class Question { none, deviceIdentityUnavailable, waivedIdentityPending, adoptionDeferred, storageKeyUnavailable };

// Issue and question are independent: the lock row sets both, while the waived and adoption rows
// set only a question and are skipped when classifying.
struct Marker {
  std::string_view text;
  std::optional<StartupIssueClass> issue;
  Question question = Question::none;
};

constexpr std::string_view kRejected = "V3 key operation rejected";
// Extends kRejected, so a text that holds this prefix also matches the plain rejection row. The
// two wordings must change together.
constexpr std::string_view kRejectedCode = "V3 key operation rejected (code=";

// Order decides when a message holds several markers: "V3 key operation network failure: V3 key
// operation rejected (code=4007)" is a network issue because that row comes first.
constexpr std::array<Marker, 16> kMarkers = {{
    {"device identity unavailable", StartupIssueClass::locked, Question::deviceIdentityUnavailable},
    {"V3 key operation network failure", StartupIssueClass::network},
    {"V3 bootstrap failed", StartupIssueClass::network},
    // A rejection whose detail is "clock_skew" is classed before this row (see classifyStartupIssue).
    {kRejected, StartupIssueClass::keyRejected},
    {"authentication operation must settle before key rotation", StartupIssueClass::keyJournal},
    {"unresolved identity operation belongs to another account", StartupIssueClass::keyJournal},
    {"pending refresh proof unavailable", StartupIssueClass::keyJournal},
    {"identity storage reload failed", StartupIssueClass::identityStorage},
    {"identity storage commit failed", StartupIssueClass::identityStorage},
    {"identity storage not ready", StartupIssueClass::identityStorage},
    {"secure storage key state unstable", StartupIssueClass::identityStorage},
    {"storage keyring not writable", StartupIssueClass::identityStorage, Question::storageKeyUnavailable},
    {"secure storage has no write key", StartupIssueClass::identityStorage, Question::storageKeyUnavailable},
    {"protected storage field unreadable", StartupIssueClass::identityStorage, Question::storageKeyUnavailable},
    {"waived identity pending", std::nullopt, Question::waivedIdentityPending},
    {"storage adoption deferred", std::nullopt, Question::adoptionDeferred},
}};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The cast matters because isalnum is undefined for a negative char, which a byte of non-ASCII
// text can be.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Matches "V3 key operation rejected (code=\w+, detail=(\w+))" anywhere in the text and answers
// whether some match has the detail "clock_skew".
bool isClockSkewRejection(std::string_view text) {
  // Each failed start resumes the search one character on, so an early rejection without a detail
  // does not hide a later one. With "(code=4007)" and then "(code=1003, detail=clock_skew)", the
  // first stops at the bracket and the second matches.
  for (std::size_t at = text.find(kRejectedCode); at != std::string_view::npos; at = text.find(kRejectedCode, at + 1)) {
    std::size_t i = at + kRejectedCode.size();
    const std::size_t codeStart = i;
    while (i < text.size() && isWordChar(text[i])) ++i;
    if (i == codeStart) continue;
    constexpr std::string_view kDetail = ", detail=";
    // At this point i is at most text.size(), which substr accepts; at the very end it gives an
    // empty view and the comparison fails.
    if (text.substr(i, kDetail.size()) != kDetail) continue;
    i += kDetail.size();
    const std::size_t detailStart = i;
    while (i < text.size() && isWordChar(text[i])) ++i;
    // The bracket must follow the word directly: "clock-skew" stops at the hyphen, and a text cut
    // off after "clock_skew" is no match.
    if (i == detailStart || i >= text.size() || text[i] != ')') continue;
    if (text.substr(detailStart, i - detailStart) == "clock_skew") return true;
  }
  return false;
}

// Tries each row that carries the question, since several texts can give the same answer. The
// issue class plays no part.
bool answers(std::string_view message, Question question) {
  for (const Marker& marker : kMarkers)
    if (marker.question == question && contains(message, marker.text)) return true;
  return false;
}

}  // namespace

std::string_view startupIssueClassText(StartupIssueClass issue) {
  switch (issue) {
    case StartupIssueClass::locked: return "locked";
    case StartupIssueClass::network: return "network";
    case StartupIssueClass::clockSkew: return "clock_skew";
    case StartupIssueClass::keyRejected: return "key_rejected";
    case StartupIssueClass::keyJournal: return "key_journal";
    case StartupIssueClass::identityStorage: return "identity_storage";
    case StartupIssueClass::other: return "other";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "other";
}

StartupIssueClass classifyStartupIssue(std::string_view message) {
  for (const Marker& marker : kMarkers) {
    if (!marker.issue) continue;
    // Tested at the rejection row and not ahead of the loop, so the lock and network markers still
    // win. It must precede the plain search, because a clock skew text contains kRejected too.
    if (marker.issue == StartupIssueClass::keyRejected && isClockSkewRejection(message))
      return StartupIssueClass::clockSkew;
    if (contains(message, marker.text)) return *marker.issue;
  }
  return StartupIssueClass::other;
}

StartupIssueClass classifyStartupIssue(const std::exception& error) {
  const std::string_view message = error.what();
  // The network failure of a key operation is known by its kind too, after the lock marker.
  if (!isDeviceIdentityUnavailable(message) && dynamic_cast<const KeyOperationNetworkException*>(&error))
    return StartupIssueClass::network;
  return classifyStartupIssue(message);
}

StartupIssueClass classifyStartupIssue(const std::exception_ptr& error) {
  // rethrow_exception requires a non-null pointer, so an empty one is answered first.
  if (!error) return StartupIssueClass::other;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Caught by reference, so the object keeps its real type and the dynamic_cast in the called
    // overload can still recognise it.
    return classifyStartupIssue(e);
  } catch (...) {
    // A thrown value that is no std::exception, such as an int, has no text to search.
    return StartupIssueClass::other;
  }
}

// Returns the first code that starts with a digit and fits in 64 bits, passing over other
// rejections: "(code=invalid)" followed by "(code=5000)" gives 5000.
std::optional<std::int64_t> keyRejectionCode(std::string_view message) {
  for (std::size_t at = message.find(kRejectedCode); at != std::string_view::npos;
       at = message.find(kRejectedCode, at + 1)) {
    std::size_t i = at + kRejectedCode.size();
    std::int64_t code = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) {
      const int d = message[i] - '0';
      // Checked before multiplying, since signed overflow is undefined. For d = 8 the limit is
      // 922337203685477579, so 922337203685477580 followed by 8 is refused, while followed by 7 it
      // gives exactly INT64_MAX.
      if (code > (INT64_MAX - d) / 10) overflow = true;
      // After an overflow the remaining digits are still consumed, but the flag keeps the partial
      // number from being returned.
      if (!overflow) code = code * 10 + d;
      ++i;
      ++digits;
    }
    if (digits && !overflow) return code;
  }
  return std::nullopt;
}

bool isWaivedIdentityPending(std::string_view message) { return answers(message, Question::waivedIdentityPending); }
bool isStorageAdoptionDeferred(std::string_view message) { return answers(message, Question::adoptionDeferred); }
bool isDeviceIdentityUnavailable(std::string_view message) {
  return answers(message, Question::deviceIdentityUnavailable);
}
bool isStorageKeyUnavailable(std::string_view message) { return answers(message, Question::storageKeyUnavailable); }

}  // namespace kq
