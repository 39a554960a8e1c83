#pragma once
// Native core binding: load stages of the native core library.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_WIRE_ENUM(NativeCoreLoadStage, 
             (libraryMissing, signatureUnverifiable, signatureRejected, libraryOpenFailed, requiredSymbolMissing,
             initializationFailed),
             "core_library_missing", "core_signature_unverifiable", "core_signature_rejected",
             "core_library_open_failed", "core_required_symbol_missing", "core_initialization_failed");

}  // namespace kq
