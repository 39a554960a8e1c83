// Console check of the egress journal's private file layer against the real Win32 file API (runs
// under Windows or Wine; elsewhere it is only built): a round trip in a throw-away folder under the
// temporary folder, and a lock held by a second layer object that the first cannot take.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/win32/egress_private_files.h"
#include "client/system_route/win32/system_library.h"

namespace {

// Counts failed expectations; main turns it into the exit status.
int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// Process id and tick count together keep runs apart, so the first read meets a folder without an
// older ledger.
std::string scratchFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  std::string folder = kq::win32::narrowText(temp, length);
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + "kq-egress-check-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

// Files go before their folders because RemoveDirectoryW removes just empty ones. Results are
// ignored: after a full run the ledger is already cleared, and after an early failure some of
// these may not exist.
void removeScratch(const std::string& root) {
  const std::string journal = root + "\\journal";
  DeleteFileW(kq::win32::wideText(journal + "\\ledger.json").c_str());
  DeleteFileW(kq::win32::wideText(journal + "\\ledger.json.lock").c_str());
  RemoveDirectoryW(kq::win32::wideText(journal).c_str());
  RemoveDirectoryW(kq::win32::wideText(root).c_str());
}

}  // namespace

int main() {
  const std::string root = scratchFolder();
  const std::string ledger = root + "\\journal\\ledger.json";
  try {
    auto layer = kq::win32::makeWin32EgressPrivateFiles();
    std::optional<std::string> seen;
    layer->withEgressFileLock(ledger, [&](kq::EgressLockedFile& f) { seen = f.read(kq::kEgressLedgerFileLimit); });
    expect(!seen, "a missing ledger reads as absent (folders created)");
    // The second replace has to go over an existing file, which the first one did not; both run
    // under one lock, and so does the read.
    layer->withEgressFileLock(ledger, [&](kq::EgressLockedFile& f) {
      f.replace("{\"one\":1}", kq::kEgressLedgerFileLimit, "mismatch");
      f.replace("{\"two\":2}", kq::kEgressLedgerFileLimit, "mismatch");
      seen = f.read(kq::kEgressLedgerFileLimit);
    });
    expect(seen == std::string("{\"two\":2}"), "replaced twice, reads the second content");

    int sleeps = 0;
    // The injected sleep just counts, so the retries are exercised without real waiting.
    auto other = kq::win32::makeWin32EgressPrivateFiles([&](std::chrono::milliseconds) { ++sleeps; });
    std::string failure;
    int code = 0;
    layer->withEgressFileLock(ledger, [&](kq::EgressLockedFile&) {
      try {
        // Runs while the outer callback still holds the lock. LockFileEx locks belong to a file
        // handle, so a second layer is refused even in the same process and thread.
        other->withEgressFileLock(ledger, [](kq::EgressLockedFile&) {});
      } catch (const kq::FileSystemException& e) {
        failure = e.message();
        // Stays 0 when the exception carries no system error, which then fails the comparison with
        // 33.
        code = e.osError() ? e.osError()->code : 0;
      }
    });
    // 120 attempts have 119 gaps between them, hence 119 waits; 33 is the Win32 lock violation
    // code.
    expect(failure == "transactional egress lock acquisition failed" && code == 33 && sleeps == 119,
           "a held lock fails after 120 attempts with code 33 (" + failure + ", " + std::to_string(code) + ", " +
               std::to_string(sleeps) + " waits)");

    layer->withEgressFileLock(ledger, [&](kq::EgressLockedFile& f) {
      // The ledger still holds the second content here, so this clear has something to remove and
      // the later one does not.
      f.clear();
      seen = f.read(kq::kEgressLedgerFileLimit);
      f.clear();
    });
    expect(!seen, "a cleared ledger reads as absent; clearing again does nothing");
  } catch (const std::exception& e) {
    expect(false, std::string("unexpected failure: ") + e.what());
  }
  // Reached after a caught exception too, so a failed run also tries to tidy up.
  removeScratch(root);
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
