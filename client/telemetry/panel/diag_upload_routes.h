#pragma once
// How the diagnostic upload reaches the panel: both exchange operations through the mutation
// service's app-owned route with the account generation of the moment, signed in when the key
// manager holds a session token, and Retry-After read as the panel layer reads it.
#include <cstdint>
#include <functional>

#include "client/telemetry/diag_upload.h"

namespace kq {

class ClientMutationService;
class KeyManager;

DiagUpload::Environment diagUploadEnvironment(ClientMutationService& mutations, KeyManager& keys,
                                              std::function<std::int64_t()> accountGeneration);

}  // namespace kq
