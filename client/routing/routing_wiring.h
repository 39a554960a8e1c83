#pragma once
// The routing layer's production wiring: a node's identity is computed from the outbound this
// layer builds for it, and the node model below cannot call up here itself.
namespace kq {

void wireRouting();

}  // namespace kq
