#include "client/secure_storage/journal_key.h"

#include <optional>
#include <string>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/sealed_line.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

SharedKey share(Bytes bytes) {
  return SharedKey(new Bytes(std::move(bytes)), [](const Bytes* key) {
    wipe(*const_cast<Bytes*>(key));
    delete key;
  });
}

// The key, or none when it is not 32 bytes long (the bytes are wiped then).
std::optional<Bytes> usableKey(std::optional<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  if (bytes->size() == JournalKeyLoader::kKeyBytes) return bytes;
  wipe(*bytes);
  return std::nullopt;
}

}  // namespace

JournalKeyLoader::JournalKeyLoader(SecureStorage& store) : store_(store) {}

JournalKeyLoader& JournalKeyLoader::instance() {
  static JournalKeyLoader loader(SecureStorage::instance());
  return loader;
}

QCoro::Task<SharedKey> JournalKeyLoader::load() {
  auto action = [this] { return loadOnce(); };
  co_return co_await flight_.run(std::move(action));
}

QCoro::Task<SharedKey> JournalKeyLoader::loadOnce() {
  if (auto key = usableKey(co_await store_.readBytes(kStorageKey))) co_return share(std::move(*key));
  // readBytes also answers none for a value that could not be opened for a passing reason (an
  // unsealing error, keys not ready). Replacing the key then would orphan every journal line
  // written under it, so the miss is confirmed first; that read raises for the passing cases.
  StorageReadResult state = co_await store_.readWithState(kStorageKey);
  std::string reason = "absent";
  if (state.value) {
    auto key = usableKey(base64Decode(*state.value));
    wipe(*state.value);
    if (key) co_return share(std::move(*key));
    reason = "wrong length";
  } else if (state.state == StoredValueState::unreadable) {
    reason = "unreadable";
  }
  Bytes fresh = secureRandomBytes(kKeyBytes);
  WipeOnExit wipeFresh(fresh);  // a failed write leaves no copy behind
  co_await store_.writeBytes(kStorageKey, fresh);  // takes a copy and wipes it
  appLog("[ErrorJournal] journal key minted (stored key " + reason + ")");
  co_return share(std::move(fresh));
}

}  // namespace kq
