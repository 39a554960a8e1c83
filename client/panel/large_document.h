#pragma once
// Whether a request document is large enough that copying, printing, sealing or freeing it belongs
// on a worker: a thread hop costs about as much as handling a few hundred values inline.
#include <nlohmann/json.hpp>

namespace kq {

// True for a document of at least 2,000 values (lists of entries or hosts, at any depth). Stops
// counting there, so asking costs little even of a very large document.
bool isLargeDocument(const nlohmann::ordered_json& document);

}  // namespace kq
