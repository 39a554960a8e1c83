#pragma once
// The production wiring of the client identity keys: the key manager's RSA blob store, its
// identity storage and scope, and the V3 key operations behind KeyManager::currentKey.
#include <functional>

#include <qcoro/qcorotask.h>

#include "client/net/rhttp_client.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"

namespace kq {

// The settle step of the key operations: KeyManager::settleAuthJournal of `keys`.
std::function<QCoro::Task<void>(IdentityScope, std::optional<nlohmann::ordered_json>)> settleAuthJournalOf(
    KeyManager& keys);

// `scope` lives for the process. `envelopeExtensionHeaders` answers the panel client's extension
// headers.
void wireIdentityKeys(IdentityScopeSource& scope, std::function<QCoro::Task<HttpHeaders>()> envelopeExtensionHeaders);

}  // namespace kq
