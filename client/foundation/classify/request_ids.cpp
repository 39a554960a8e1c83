/*
 * Makes random operation ids, request ids, trace ids and operation tags, and remembers which trace
 * id and request id belong to a failure. The link is kept in one process-wide table, keyed by the
 * address of the exception object and guarded by a mutex. Attaching finds or adds the entry for
 * that address; the readers return copies made under the same lock.
 */
#include "client/foundation/classify/request_ids.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Rounds the byte count up and cuts the surplus digit: 5 digits take 3 bytes, which give 6 digits,
// cut to 5.
std::string randomHex(std::size_t digits) {
  auto bytes = secureRandomBytes((digits + 1) / 2);
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out.resize(digits);
  return out;
}

// The side tables hold the failure itself: the object cannot be freed (and its address reused by
// another failure) while it is listed. Bounded: the oldest entries go first.
struct Attachment {
  std::exception_ptr failure;
  const void* object = nullptr;
  std::optional<std::string> traceId;
  std::optional<RequestIdRecord> requestId;
};

struct SideTables {
  std::mutex mutex;
  std::deque<Attachment> entries;
  // Bounds the exceptions kept alive by the table. A failure pushed out loses its attached ids.
  static constexpr std::size_t kCapacity = 256;
};

SideTables& tables() {
  // Never deleted, so the table stays usable for code that runs during static destruction.
  static auto* t = new SideTables;
  return *t;
}

// Rethrowing is the way to reach the object behind an exception_ptr. Matching by address needs
// each rethrow to reach the same object, not a copy. A null pointer or a thrown value that is no
// std::exception gives nullptr, and attaching then does nothing.
const void* objectOf(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// The caller must hold the mutex and drop the pointer before releasing it, since a later insertion
// may evict the entry.
Attachment* findLocked(SideTables& t, const void* object) {
  for (auto& a : t.entries)
    if (a.object == object) return &a;
  return nullptr;
}

Attachment& entryLocked(SideTables& t, const std::exception_ptr& failure, const void* object) {
  if (auto* a = findLocked(t, object)) return *a;
  // Eviction goes by insertion order: updating an existing entry does not make it newer.
  if (t.entries.size() >= SideTables::kCapacity) t.entries.pop_front();
  t.entries.push_back({failure, object, std::nullopt, std::nullopt});
  return t.entries.back();
}

}  // namespace

nlohmann::ordered_json RequestIdRecord::fields() const {
  nlohmann::ordered_json j;
  j["op_id"] = rid.substr(0, 10);
  j["rid"] = rid;
  j["rid_origin"] = std::string(enumName(origin));
  return j;
}

bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string newOperationId() { return randomHex(10); }

std::string composeRequestId(std::string_view opId) {
  if (!isLowerHex(opId, 10)) throw ArgumentError("opId: not 10 lower-case hex digits: " + std::string(opId));
  // 10 digits plus 6 random ones give the 16 that formatRid requires, and fields() gets the
  // operation id back as the first 10.
  return std::string(opId) + randomHex(6);
}

std::string newTraceId() {
  auto b = secureRandomBytes(16);
  // Sets the version 4 and variant bits and keeps the other bits random: 0xAB becomes 0x4B here,
  // and 0xFF becomes 0xBF in the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string makeOperationTag(std::string_view prefix) {
  std::string lower = toLowerAscii(prefix), tag;
  bool inRun = false;
  for (char c : lower) {
    // A dash in the input counts as kept and ends a run, so "a -b" becomes "a--b". "Settings
    // Page!" becomes "settings-page-" and loses the last dash below.
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      tag += c;
      inRun = false;
    } else if (!inRun) {
      tag += '-';
      inRun = true;
    }
  }
  auto first = tag.find_first_not_of('-');
  tag = first == std::string::npos ? std::string() : tag.substr(first, tag.find_last_not_of('-') - first + 1);
  // Bounds the result to 48 + 1 + 36 = 85 characters.
  if (tag.size() > 48) {
    tag.resize(48);
    tag.erase(tag.find_last_not_of('-') + 1);  // the cut may end on a dash
  }
  return tag.empty() ? newTraceId() : tag + "-" + newTraceId();
}

std::string formatRid(std::string_view rid) {
  if (!isLowerHex(rid, 16)) throw ArgumentError("rid: not 16 lower-case hex digits");
  // For a composed id the first two groups are the operation id and the last is the random part.
  return std::string(rid.substr(0, 5)) + "-" + std::string(rid.substr(5, 5)) + "-" + std::string(rid.substr(10));
}

void attachTraceIdToError(const std::exception_ptr& failure, std::string traceId) noexcept {
  try {
    const void* object = objectOf(failure);
    if (!object) return;
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    entryLocked(t, failure, object).traceId = std::move(traceId);
  } catch (...) {
  }
}

void attachRequestIdToError(const std::exception_ptr& failure, RequestIdRecord record) noexcept {
  try {
    const void* object = objectOf(failure);
    if (!object) return;
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    auto& entry = entryLocked(t, failure, object);
    // An inner layer attaches before the outer ones, so its record must not be overwritten as a
    // trace id is.
    if (!entry.requestId) entry.requestId = std::move(record);
  } catch (...) {
  }
}

std::optional<std::string> attachedTraceId(const std::exception_ptr& failure) {
  const void* object = objectOf(failure);
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  auto* a = object ? findLocked(t, object) : nullptr;
  return a ? a->traceId : std::nullopt;
}

std::optional<RequestIdRecord> attachedRequestId(const std::exception_ptr& failure) {
  const void* object = objectOf(failure);
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  auto* a = object ? findLocked(t, object) : nullptr;
  return a ? a->requestId : std::nullopt;
}

}  // namespace kq
