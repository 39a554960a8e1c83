// libFuzzer target: the two keyring documents as any writer may have left them (the input holds
// the first copy, a NUL byte, then the second). Every entry is read and opened, then a new entry
// is planned into the pair: the write must refuse only when both copies are damaged, keep at most
// four entries, and the new entry must be the one a later start finds for its kid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/storage_keyring.h"

namespace {

const kq::Bytes& kek() {
  static const kq::Bytes key(32, 0x4b);
  return key;
}

constexpr std::string_view kSaltTag = "0a1b2c3d";

struct Fresh {
  kq::Bytes writeKey = kq::Bytes(32, 0x57);
  kq::StorageKeyringEntry entry = [this] {
    kq::KeyringEntryMembers m;
    m.kid = kq::kekId(kek());
    m.saltTag = kSaltTag;
    m.os = "linux";
    m.src = "linux_machine_id";
    m.createdAt = 1;
    return kq::StorageKeyringEntry::create(kek(), m, writeKey, {kq::LearnedKey(kq::learnedKeyId(kek(), kq::Bytes(32, 1)), "live", kq::Bytes(32, 1), 1)});
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fresh fresh;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::optional<std::string> first(std::string(input.substr(0, split)));
  const std::optional<std::string> second =
      split == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(input.substr(split + 1)));
  const kq::StorageKeyringPair pair = kq::StorageKeyringPair::fromTexts(first, second);

  const std::string kid = kq::kekId(kek());
  (void)kq::findEntry(pair, kek(), kid, "linux", kSaltTag);
  for (const auto& json : pair.mergedEntries()) {
    const kq::StorageKeyringEntry entry(json);
    (void)entry.unwrapCanonical(kek());
    (void)entry.learnedKeys(kek());
  }

  using CopyState = kq::StorageKeyringPair::CopyState;
  kq::KeyringWrite write;
  try {
    write = kq::planKeyringWrite(pair, fresh.entry, kid, kid);
  } catch (const kq::StateError&) {
    if (pair.first().state != CopyState::invalid || pair.second().state != CopyState::invalid) __builtin_trap();
    return 0;
  }
  const kq::StorageKeyringPair written =
      kq::StorageKeyringPair::fromTexts(write.first ? std::optional<std::string>(write.document) : first,
                                        write.second ? std::optional<std::string>(write.document) : second);
  const auto& copy = write.first ? written.first() : written.second();
  if (copy.state != CopyState::valid || copy.entries.size() > kq::kMaxKeyringEntries) __builtin_trap();
  const kq::StorageKeyringLookup found = kq::findEntry(written, kek(), kid, "linux", kSaltTag);
  if (!found.entry || found.writeKey != fresh.writeKey || found.learned.size() != 1) __builtin_trap();
  return 0;
}
