#pragma once
// The bundle runtime's auth scope around a session: bound and started when a sign-in completes
// (or a saved session is confirmed), stopped, compacted and unbound at sign-out.
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class BundleFetcher;
class BundleRuntime;

// Tells the core who signed in, binds the fetcher, restores its cursors and starts it unless a
// sign-out began meanwhile. Never throws: a failure is logged and does not fail the sign-in.
QCoro::Task<void> startBundleRuntimeScope(BundleRuntime& runtime, BundleFetcher& fetcher, std::string airportId,
                                          std::optional<std::string> accountDigest,
                                          std::function<bool()> logoutInProgress);
// Stops the loop, keeps only the journal's engaged kill switches, unbinds (also when the first
// two fail) and clears the core's identity. Never throws.
void endBundleRuntimeScope(BundleRuntime& runtime, BundleFetcher& fetcher);

}  // namespace kq
