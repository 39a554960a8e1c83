/*
 * Carries out registry reads, writes and deletes as short call sequences over RegistryApi. Each
 * operation gets the bound calls, converts its names to UTF-16, opens the key with just the right
 * it needs, and hands the handle to OpenKey before the next step can throw. Absence is an ordinary
 * result when reading or deleting but a failure when writing.
 */
#include "client/system_route/win32/registry_calls.h"

#include <limits>
#include <string>

#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/utf16_text.h"

namespace kq::win32 {
namespace {

// Closes the key on every path out of a call; the close's own result changes nothing.
class OpenKey {
 public:
  OpenKey(RegistryApi& api, void* key) : api_(api), key_(key) {}
  ~OpenKey() { api_.closeKey(key_); }
  // A copy would close the same handle twice.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  void* get() const { return key_; }

 private:
  RegistryApi& api_;
  void* key_;
};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

[[noreturn]] void fail(const std::string& message, std::int32_t result) {
  throw WindowsRegistryException(message, result);
}

}  // namespace

std::optional<RawRegistryValue> RegistryOverApi::queryValue(std::uint32_t root, std::string_view subkey,
                                                            std::string_view name) {
  // Asked for before anything is opened, so a binding failure leaves no handle behind.
  RegistryApi& calls = api();
  const std::u16string wideSubkey = toUtf16(subkey);
  const std::u16string wideName = toUtf16(name);
  void* handle = nullptr;
  const std::int32_t opened = calls.openKey(root, wideSubkey.c_str(), kKeyQueryValue, &handle);
  if (opened == kErrorFileNotFound) return std::nullopt;
  if (opened != kErrorSuccess) fail("RegOpenKeyExW(" + quoted(subkey) + ") failed", opened);
  // Built after the open has succeeded, so a failed open is not followed by a close.
  const OpenKey key(calls, handle);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  const std::int32_t probed = calls.queryValue(key.get(), wideName.c_str(), &type, nullptr, &size);
  if (probed == kErrorFileNotFound) return std::nullopt;
  // "More data" is accepted from the probe because it asks for the size and passes no buffer.
  if (probed != kErrorSuccess && probed != kErrorMoreData)
    fail("RegQueryValueExW(" + quoted(name) + ") probe failed", probed);
  // An empty vector's data() may be null, which would turn the fetch into a second probe; the type
  // is still returned.
  if (size == 0) return RawRegistryValue{type, {}};

  std::vector<std::uint8_t> data(size);
  const std::int32_t fetched = calls.queryValue(key.get(), wideName.c_str(), &type, data.data(), &size);
  // A value that grew since the probe no longer fits and ends here with 234; there is no retry.
  if (fetched != kErrorSuccess) fail("RegQueryValueExW(" + quoted(name) + ") fetch failed", fetched);
  // The fetch wrote the real size back: if 4 bytes were probed and 1 was fetched, the 3 unused
  // bytes are cut off.
  if (size < data.size()) data.resize(size);
  return RawRegistryValue{type, std::move(data)};
}

void RegistryOverApi::setValue(const std::vector<std::uint8_t>& bytes, std::uint32_t root, std::string_view subkey,
                               std::uint32_t type, std::string_view name) {
  RegistryApi& calls = api();
  const std::u16string wideSubkey = toUtf16(subkey);
  const std::u16string wideName = toUtf16(name);
  void* handle = nullptr;
  const std::int32_t opened = calls.openKey(root, wideSubkey.c_str(), kKeySetValue, &handle);
  // A missing key fails here, unlike in queryValue, because writing opens a key and doesn't create
  // it.
  if (opened != kErrorSuccess) fail("RegOpenKeyExW(" + quoted(subkey) + ", write) failed", opened);
  const OpenKey key(calls, handle);
  // A registry value's size is a 32-bit count; anything longer would be cut short, not written.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    fail("RegSetValueExW(" + quoted(name) + ") failed", kErrorInvalidParameter);
  const std::int32_t written = calls.setValue(key.get(), wideName.c_str(), type, bytes.empty() ? nullptr : bytes.data(),
                                              static_cast<std::uint32_t>(bytes.size()));
  if (written != kErrorSuccess) fail("RegSetValueExW(" + quoted(name) + ") failed", written);
}

void RegistryOverApi::deleteValue(std::uint32_t root, std::string_view name) {
  deleteValueOf(root, kInternetSettingsKey, name);
}

void RegistryOverApi::deleteValueOf(std::uint32_t root, std::string_view subkey, std::string_view name) {
  RegistryApi& calls = api();
  const std::u16string wideSubkey = toUtf16(subkey);
  const std::u16string wideName = toUtf16(name);
  void* handle = nullptr;
  const std::int32_t opened = calls.openKey(root, wideSubkey.c_str(), kKeySetValue, &handle);
  // Without the key there is no value to delete, so the goal is already met.
  if (opened == kErrorFileNotFound) return;
  if (opened != kErrorSuccess) fail("RegOpenKeyExW(" + quoted(subkey) + ", delete) failed", opened);
  const OpenKey key(calls, handle);
  // The set-value right asked for above also covers deleting a value.
  const std::int32_t deleted = calls.deleteValue(key.get(), wideName.c_str());
  if (deleted != kErrorSuccess && deleted != kErrorFileNotFound)
    fail("RegDeleteValueW(" + quoted(name) + ") failed", deleted);
}

}  // namespace kq::win32
