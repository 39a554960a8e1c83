#pragma once

namespace kq {

// The lane IP set service's capability, its blob fetcher over the panel, its lanes plan feed and
// the connection's re-apply and release hooks. Runs inside wireLanes.
void wireLaneArtefacts();

}  // namespace kq
