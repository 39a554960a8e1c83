#pragma once
// The pieces of the device-id decision that others share: how a stored id is cleaned, which device
// ids the client identity key bundle holds for an airport, and the stored tag of the id.
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/platform/flush_on.h"

namespace kq {

class SecureStorage;

// The characters U+0000 to U+001F and U+007F removed, then trimmed.
std::string cleanDeviceId(std::string text);

// The device ids of the bundle's entries for `airport`, in entry order: each entry key is the JSON
// text of [airport id, device id]; a key that does not decode or names another airport is skipped.
// Errors reading or interpreting the slot propagate.
QCoro::Task<std::vector<std::string>> readBundleDeviceIds(std::string airport, SecureStorage& store);

// The store's diagnostic tag of the current device id, kept in "storage_meta_v1_device_id_tag": a
// later decision tells from it whether a newly derived id equals a lost one, without the id being
// kept in clear. Written only when it differs; nothing happens without a write key.
QCoro::Task<void> updateDeviceIdTag(SecureStorage& store, std::string id, FlushOn flush = FlushOn::callingThread);
// Whether the stored tag is the tag of `id`; none without a stored tag or without a tag key.
std::optional<bool> deviceIdTagMatches(const SecureStorage& store, const std::string& id);

}  // namespace kq
