/*
 * Stores small files in folders open only to the current user and LocalSystem, and changes them by
 * rename rather than in place. The work runs inside withEgressFileLock: it prepares the folder,
 * holds the folder chain open, takes an exclusive lock on a separate lock file and hands the
 * action a file object whose calls go back to the layer. Replacing writes and checks a temporary
 * file, renames it to the target and reads the target again; clearing renames the target away
 * before deleting it. Win32 functions are bound on first use, and failed steps surface as
 * exceptions.
 */
#include "client/system_route/win32/egress_private_files.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/private_file_names.h"
#include "client/system_route/win32/egress_private_files_paths.h"
#include "client/system_route/win32/system_library.h"

namespace kq::win32 {
namespace {

// There is no pause after the last try, so 120 tries wait 119 times 25 ms, about 3 seconds, before
// a lock held elsewhere becomes an error.
constexpr int kLockAttempts = 120;
constexpr std::chrono::milliseconds kLockRetryPause{25};
// The pause is the step times the attempt number: 20 ms, 40 ms and so on up to 140 ms after the
// seventh try, 560 ms in all before the eighth and last.
constexpr int kInstallAttempts = 8;
constexpr std::chrono::milliseconds kInstallRetryStep{20};
constexpr DWORD kErrorLockViolation = 33;  // ERROR_LOCK_VIOLATION
constexpr int kFileAttributeTagInfoClass = 9;  // FileAttributeTagInfo

using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
using GetLastErrorFn = DWORD(WINAPI*)();
using LockFileExFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
using UnlockFileExFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED);
using GetFileAttributesWFn = DWORD(WINAPI*)(LPCWSTR);
using GetFileInformationByHandleExFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using CreateDirectoryWFn = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
using GetFileSizeExFn = BOOL(WINAPI*)(HANDLE, PLARGE_INTEGER);
using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using FlushFileBuffersFn = BOOL(WINAPI*)(HANDLE);
using SetFilePointerExFn = BOOL(WINAPI*)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
using MoveFileExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);
using GetCurrentProcessFn = HANDLE(WINAPI*)();
using OpenProcessTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFn = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
using ConvertSidToStringSidWFn = BOOL(WINAPI*)(PSID, LPWSTR*);
using ConvertStringSecurityDescriptorFn = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
using SetFileSecurityWFn = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);

// The journal's Win32 calls, each bound by name the first time it is used. One per worker.
class EgressJournalWin32 {
 public:
  HANDLE createFile(const std::wstring& path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                    DWORD disposition, DWORD flags) {
    return kernel<CreateFileWFn>(createFile_, "CreateFileW")(path.c_str(), access, share, security, disposition, flags,
                                                            nullptr);
  }
  BOOL closeHandle(HANDLE h) { return kernel<CloseHandleFn>(closeHandle_, "CloseHandle")(h); }
  DWORD lastError() {
    // Guarantees that getLastError_ is bound. Once the library is loaded this only returns the
    // cached handle, so the failed call's code is still intact when it is read.
    kernel32();
    return getLastError_();
  }
  // The zeroed OVERLAPPED gives offset 0, and both length halves at their maximum cover any real
  // file. Windows allows a locked range to reach past the end, so an empty lock file works too.
  BOOL lockFileEx(HANDLE h, DWORD flags, OVERLAPPED* overlapped) {
    return kernel<LockFileExFn>(lockFileEx_, "LockFileEx")(h, flags, 0, 0xFFFFFFFF, 0xFFFFFFFF, overlapped);
  }
  // Windows releases a range only when it matches the locked one exactly, so the offset and
  // lengths here must stay equal to those in lockFileEx.
  BOOL unlockFileEx(HANDLE h, OVERLAPPED* overlapped) {
    return kernel<UnlockFileExFn>(unlockFileEx_, "UnlockFileEx")(h, 0, 0xFFFFFFFF, 0xFFFFFFFF, overlapped);
  }
  DWORD getFileAttributes(const std::wstring& path) {
    return kernel<GetFileAttributesWFn>(getFileAttributes_, "GetFileAttributesW")(path.c_str());
  }
  BOOL getFileAttributeTagInfo(HANDLE h, FILE_ATTRIBUTE_TAG_INFO* info) {
    return kernel<GetFileInformationByHandleExFn>(getFileInformationByHandleEx_, "GetFileInformationByHandleEx")(
        h, kFileAttributeTagInfoClass, info, sizeof *info);
  }
  BOOL createDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    return kernel<CreateDirectoryWFn>(createDirectory_, "CreateDirectoryW")(path.c_str(), security);
  }
  BOOL getFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
    return kernel<GetFileSizeExFn>(getFileSizeEx_, "GetFileSizeEx")(h, size);
  }
  BOOL readFile(HANDLE h, void* buffer, DWORD size, DWORD* done) {
    return kernel<ReadFileFn>(readFile_, "ReadFile")(h, buffer, size, done, nullptr);
  }
  BOOL writeFile(HANDLE h, const void* buffer, DWORD size, DWORD* done) {
    return kernel<WriteFileFn>(writeFile_, "WriteFile")(h, buffer, size, done, nullptr);
  }
  BOOL flushFileBuffers(HANDLE h) { return kernel<FlushFileBuffersFn>(flushFileBuffers_, "FlushFileBuffers")(h); }
  BOOL rewind(HANDLE h) {
    LARGE_INTEGER zero{};
    return kernel<SetFilePointerExFn>(setFilePointerEx_, "SetFilePointerEx")(h, zero, nullptr, FILE_BEGIN);
  }
  BOOL moveFileEx(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return kernel<MoveFileExWFn>(moveFileEx_, "MoveFileExW")(from.c_str(), to.c_str(), flags);
  }
  // Accepts null, so an owner can call it without checking whether it ever received memory.
  void localFree(void* memory) {
    if (memory) kernel<LocalFreeFn>(localFree_, "LocalFree")(memory);
  }
  HANDLE currentProcess() { return kernel<GetCurrentProcessFn>(getCurrentProcess_, "GetCurrentProcess")(); }
  BOOL openProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    return advapi<OpenProcessTokenFn>(openProcessToken_, "OpenProcessToken")(process, access, token);
  }
  BOOL getTokenInformation(HANDLE token, void* buffer, DWORD size, DWORD* needed) {
    return advapi<GetTokenInformationFn>(getTokenInformation_, "GetTokenInformation")(token, TokenUser, buffer, size,
                                                                                     needed);
  }
  BOOL convertSidToStringSid(PSID sid, LPWSTR* text) {
    return advapi<ConvertSidToStringSidWFn>(convertSidToStringSid_, "ConvertSidToStringSidW")(sid, text);
  }
  // Windows allocates the descriptor, and it has to be given back through LocalFree;
  // PrivateDescriptor takes over that duty.
  BOOL convertStringSecurityDescriptor(const std::wstring& sddl, PSECURITY_DESCRIPTOR* descriptor) {
    return advapi<ConvertStringSecurityDescriptorFn>(convertStringSecurityDescriptor_,
                                                     "ConvertStringSecurityDescriptorToSecurityDescriptorW")(
        sddl.c_str(), 1, descriptor, nullptr);
  }
  BOOL setFileSecurity(const std::wstring& path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
    return advapi<SetFileSecurityWFn>(setFileSecurity_, "SetFileSecurityW")(path.c_str(), what, descriptor);
  }

 private:
  HMODULE kernel32() {
    if (!kernel32_) {
      HMODULE library = openSystemLibrary(L"kernel32.dll");
      // Bound with the library, so that reading a failed call's code never binds (and so changes
      // the thread's last error) in between.
      getLastError_ = bindFunction<GetLastErrorFn>(library, "GetLastError", "kernel32.dll");
      // Stored only after the binding, so a non-null kernel32_ implies that getLastError_ was
      // assigned. If the binding throws, the next call starts over.
      kernel32_ = library;
    }
    return kernel32_;
  }
  HMODULE advapi32() {
    if (!advapi32_) advapi32_ = openSystemLibrary(L"advapi32.dll");
    return advapi32_;
  }
  template <typename F>
  F kernel(void*& slot, const char* name) {
    // A null slot means not bound yet; later calls reuse the stored address. F has to match the
    // real signature of the named export, since the cast below checks nothing.
    if (!slot) slot = systemLibraryFunction(kernel32(), name, "kernel32.dll");
    return reinterpret_cast<F>(slot);
  }
  template <typename F>
  F advapi(void*& slot, const char* name) {
    if (!slot) slot = systemLibraryFunction(advapi32(), name, "advapi32.dll");
    return reinterpret_cast<F>(slot);
  }

  // Cached on first use and not released by this class; the function addresses below stay usable
  // only while these modules are loaded.
  HMODULE kernel32_ = nullptr;
  HMODULE advapi32_ = nullptr;
  GetLastErrorFn getLastError_ = nullptr;
  // One slot per function, null until its wrapper first runs. They are untyped so that the two
  // binding templates can fill any of them.
  void* createFile_ = nullptr;
  void* closeHandle_ = nullptr;
  void* lockFileEx_ = nullptr;
  void* unlockFileEx_ = nullptr;
  void* getFileAttributes_ = nullptr;
  void* getFileInformationByHandleEx_ = nullptr;
  void* createDirectory_ = nullptr;
  void* getFileSizeEx_ = nullptr;
  void* readFile_ = nullptr;
  void* writeFile_ = nullptr;
  void* flushFileBuffers_ = nullptr;
  void* setFilePointerEx_ = nullptr;
  void* moveFileEx_ = nullptr;
  void* localFree_ = nullptr;
  void* getCurrentProcess_ = nullptr;
  void* openProcessToken_ = nullptr;
  void* getTokenInformation_ = nullptr;
  void* convertSidToStringSid_ = nullptr;
  void* convertStringSecurityDescriptor_ = nullptr;
  void* setFileSecurity_ = nullptr;
};

// For a Windows call that failed: the exception carries the path, the name of the call and the
// error code.
[[noreturn]] void fail(const std::string& text, const std::string& path, const char* call, DWORD code) {
  throw FileSystemException(text, path, OsError{static_cast<int>(code), std::string(call) + " failed"});
}

// For a refusal decided by this code itself, such as a reparse point in the path, where there is
// no OS error to report.
[[noreturn]] void fail(const std::string& text, const std::string& path) { throw FileSystemException(text, path); }

// A failed call of a step that names no path: the OS error is all there is to say.
[[noreturn]] void failCall(const char* callText, DWORD code) {
  throw FileSystemException(callText, {}, OsError{static_cast<int>(code), callText});
}

// Closes on every path out.
class Handle {
 public:
  Handle(EgressJournalWin32& api, HANDLE h) : api_(api), h_(h) {}
  // The source is left invalid, so only one of the two objects closes the handle. The vector in
  // DirectoryChainGuard depends on this when it grows and relocates its elements.
  Handle(Handle&& other) noexcept : api_(other.api_), h_(other.release()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  // Covers both conventions: CreateFileW reports failure with INVALID_HANDLE_VALUE, while other
  // calls leave a null handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives up ownership without closing. acquireLock uses it to let the locked handle outlive the
  // local wrapper.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Can be repeated without harm, because the stored value becomes invalid after the first close
  // and the destructor then has nothing left to do.
  void reset() {
    if (valid()) api_.closeHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  EgressJournalWin32& api_;
  HANDLE h_;
};

// Freed with LocalFree after the call that needed it.
class PrivateDescriptor {
 public:
  // Takes ownership of the descriptor. Copying is disabled because two owners would free the same
  // memory twice.
  PrivateDescriptor(EgressJournalWin32& api, PSECURITY_DESCRIPTOR descriptor) : api_(api), descriptor_(descriptor) {}
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
  ~PrivateDescriptor() { api_.localFree(descriptor_); }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  // The result points into this object, so the object must stay alive until the create call has
  // returned. FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }

 private:
  EgressJournalWin32& api_;
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

bool hasAttribute(DWORD attributes, DWORD bit) { return (attributes & bit) != 0; }

// Declared ahead because the locked file keeps a reference to the layer, while its method bodies
// need the full class and therefore follow it.
class Win32EgressPrivateFiles;

// The action's access to the target while the lock is held. It owns neither handle nor lock and
// lives on the stack of withEgressFileLock, so an action must not keep a reference to it.
class Win32LockedFile final : public EgressLockedFile {
 public:
  Win32LockedFile(Win32EgressPrivateFiles& layer, std::string target) : layer_(layer), target_(std::move(target)) {}
  const std::string& path() const override { return target_; }
  std::optional<std::string> read(std::size_t limit) override;
  void replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) override;
  void clear() override;

 private:
  Win32EgressPrivateFiles& layer_;
  std::string target_;
};

// Implements the folder, lock and file steps that the locked file combines. Its steps build on
// each other: folder preparation comes first, then the guard, the lock and at last the file
// operations.
class Win32EgressPrivateFiles final : public EgressPrivateFiles {
 public:
  explicit Win32EgressPrivateFiles(EgressRetrySleep sleep) : sleep_(std::move(sleep)) {
    // An empty function is replaced by the real Sleep, so the retry loops can call sleep_ without
    // checking it.
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { ::Sleep(static_cast<DWORD>(d.count())); };
  }

  // Runs the action with the target locked against other users of the same lock file. The target
  // needs a file name and a folder that is not a root: C:\a.json is refused, C:\data\a.json is
  // accepted.
  void withEgressFileLock(const std::string& target, const std::function<void(EgressLockedFile&)>& action) override {
    const auto normalised = normalisedWindowsPath(target);
    // A file directly in a root would make the root the private journal folder.
    if (!normalised || windowsFileName(*normalised).empty() ||
        windowsParentPath(windowsParentPath(*normalised)) == windowsParentPath(*normalised))
      fail("transactional egress target path is invalid", target);
    const std::string folder = windowsParentPath(*normalised);
    ensurePrivateDirectoryChain(folder);
    // Needs the folders to exist, so it follows their creation. It is declared before the lock is
    // taken and therefore outlives the release below.
    DirectoryChainGuard guard(*this, folder);
    // The lock sits on a file of its own because the target is exchanged by rename; a lock on the
    // target would stay with the old file. The lock file is left in place afterwards.
    EgressFileLock lock = acquireLock(*normalised + ".lock");
    std::exception_ptr actionError;
    try {
      Win32LockedFile file(*this, *normalised);
      action(file);
    } catch (...) {
      // Held back so that the lock is released before the exception leaves; the lock is a plain
      // struct with no destructor to do it.
      actionError = std::current_exception();
    }
    release(lock);  // its failure wins over the action's
    if (actionError) std::rethrow_exception(actionError);
  }

  // The open folders of a path, from its root down; none of them can be moved or deleted while
  // the guard lives. Closed deepest first.
  class DirectoryChainGuard {
   public:
    // Opens and checks one component after another. If one fails, the constructor throws and the
    // handles already collected are closed with the vector.
    DirectoryChainGuard(Win32EgressPrivateFiles& layer, const std::string& folder) {
      for (const std::string& component : windowsPathChain(folder)) {
        // Backup semantics are what lets CreateFileW open a folder at all. The reparse flag opens
        // a link itself instead of its destination, so the attribute check below can see and
        // refuse it.
        Handle h(layer.api_, layer.api_.createFile(wideText(component), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!h.valid())
          fail("transactional egress directory guard open failed", component, "CreateFileW", layer.api_.lastError());
        const DWORD attributes = layer.handleAttributes(h.get(), component);
        if (!hasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY) || hasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
          fail("transactional egress guarded component is not a plain directory", component);
        handles_.push_back(std::move(h));
      }
    }
    DirectoryChainGuard(const DirectoryChainGuard&) = delete;
    DirectoryChainGuard& operator=(const DirectoryChainGuard&) = delete;
    // Pops from the back because the order in which a vector destroys its elements is not
    // something to rely on.
    ~DirectoryChainGuard() {
      while (!handles_.empty()) handles_.pop_back();
    }

   private:
    std::vector<Handle> handles_;
  };

  // Plain ownership without a destructor: whoever receives it has to pass it to release exactly
  // once, which unlocks, frees the OVERLAPPED and closes the handle.
  struct EgressFileLock {
    HANDLE handle;
    OVERLAPPED* overlapped;
  };

  // Opens the lock file, creating it if needed, and tries to lock it without blocking. Only a lock
  // violation leads to another try; other errors, or a violation on attempt 120, end in an
  // exception.
  EgressFileLock acquireLock(const std::string& lockPath) {
    const std::wstring wide = wideText(lockPath);
    for (int attempt = 1;; ++attempt) {
      HANDLE opened;
      {
        PrivateDescriptor descriptor = privateDescriptor();
        // Read and write sharing lets several processes have the lock file open at once, so that
        // competition shows up at LockFileEx, where it is retried, and not as a failed open.
        opened = api_.createFile(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 descriptor.attributes(), OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (opened == INVALID_HANDLE_VALUE)
          fail("transactional egress lock file open failed", lockPath, "CreateFileW", api_.lastError());
      }
      Handle h(api_, opened);
      if (hasAttribute(handleAttributes(h.get(), lockPath), FILE_ATTRIBUTE_REPARSE_POINT))
        fail("transactional egress handle must not be a reparse point", lockPath);
      // OPEN_ALWAYS applies the security attributes only to a file it creates; a lock file that
      // already existed gets the private access list here.
      applyPrivateDacl(lockPath);
      auto* overlapped = new OVERLAPPED{};
      if (api_.lockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, overlapped))
        return EgressFileLock{h.release(), overlapped};
      // Read before the delete and the close, either of which could change the thread's last
      // error.
      const DWORD code = api_.lastError();
      delete overlapped;
      if (code != kErrorLockViolation || attempt == kLockAttempts)
        fail("transactional egress lock acquisition failed", lockPath, "LockFileEx", code);
      // Closes before the pause, so a waiting process does not keep the file open; the next try
      // opens and checks it afresh.
      h.reset();
      sleep_(kLockRetryPause);
    }
  }

  // Frees and closes even when unlocking failed, and throws only after that. The code is saved
  // first because closing the handle may overwrite it.
  void release(EgressFileLock& lock) {
    const BOOL unlocked = api_.unlockFileEx(lock.handle, lock.overlapped);
    const DWORD code = unlocked ? 0 : api_.lastError();
    delete lock.overlapped;
    api_.closeHandle(lock.handle);
    if (!unlocked) fail("transactional egress lock release failed", {}, "UnlockFileEx", code);
  }

  // Asks the open handle and not the name, so the answer describes the object that was really
  // opened, even if the name has since come to mean another.
  DWORD handleAttributes(HANDLE h, const std::string& path) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    // The structure is two DWORDs, the attributes and the reparse tag, 4 + 4 = 8 bytes.
    static_assert(sizeof info == 8);
    if (!api_.getFileAttributeTagInfo(h, &info))
      fail("transactional egress handle attributes unavailable", path, "GetFileInformationByHandleEx",
           api_.lastError());
    return info.FileAttributes;
  }

  // The current user's string SID, learnt once for this worker.
  const std::wstring& currentUserSidString() {
    if (userSid_) return *userSid_;
    HANDLE token = nullptr;
    if (!api_.openProcessToken(api_.currentProcess(), TOKEN_QUERY, &token))
      failCall("OpenProcessToken failed", api_.lastError());
    Handle tokenHandle(api_, token);
    DWORD size = 0;
    // This call is expected to fail: with no buffer it only reports the size needed, which is why
    // its result is ignored and the size is tested instead.
    api_.getTokenInformation(token, nullptr, 0, &size);
    if (size == 0) failCall("GetTokenInformation size query failed", api_.lastError());
    // Rounds up to whole 8-byte words, so 44 bytes become (44 + 7) / 8 = 6 words or 48 bytes.
    // TOKEN_USER contains a pointer, which needs this alignment.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));  // aligned
    if (!api_.getTokenInformation(token, buffer.data(), size, &size)) failCall("GetTokenInformation failed", api_.lastError());
    LPWSTR text = nullptr;
    // The SID pointer refers to memory inside the buffer, so the buffer has to live until the
    // conversion is done.
    if (!api_.convertSidToStringSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
      failCall("ConvertSidToStringSidW failed", api_.lastError());
    // Copied into a string of our own before the text that Windows allocated is freed.
    std::wstring sid(text);
    api_.localFree(text);
    userSid_ = std::move(sid);
    return *userSid_;
  }

  // Full access for LocalSystem and the current user, inherited by files and folders; nothing
  // inherited from above, nobody else (administrators included).
  PrivateDescriptor privateDescriptor() {
    const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + currentUserSidString() + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!api_.convertStringSecurityDescriptor(sddl, &descriptor))
      failCall("ConvertStringSecurityDescriptorToSecurityDescriptorW failed", api_.lastError());
    // Built directly in the caller's variable, which is why a type that can be neither copied nor
    // moved may be returned here.
    return PrivateDescriptor(api_, descriptor);
  }

  // Replaces the access list of something that already exists. A reparse point is refused
  // beforehand, so that the new list is not meant for a link.
  void applyPrivateDacl(const std::string& path) {
    const std::wstring wide = wideText(path);
    const DWORD attributes = api_.getFileAttributes(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES)
      fail("transactional egress path attributes unavailable", path, "GetFileAttributesW", api_.lastError());
    if (hasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
      fail("transactional egress path must not be a reparse point", path);
    PrivateDescriptor descriptor = privateDescriptor();
    if (!api_.setFileSecurity(wide, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor.get()))
      fail("transactional egress private DACL application failed", path, "SetFileSecurityW", api_.lastError());
  }

  // Every folder from `folder` up to its root must be a plain folder.
  void checkChain(const std::string& folder) {
    for (std::string component = folder;;) {
      const DWORD attributes = api_.getFileAttributes(wideText(component));
      if (attributes == INVALID_FILE_ATTRIBUTES)
        fail("transactional egress path attributes unavailable", component, "GetFileAttributesW", api_.lastError());
      if (hasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
        fail("transactional egress directory chain contains a reparse point", component);
      if (!hasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY))
        fail("transactional egress path component is not a directory", component);
      const std::string parent = windowsParentPath(component);
      if (parent == component) return;
      component = parent;
    }
  }

  // Creates one folder whose parent exists. A folder that is already there is accepted, provided
  // it turns out to be a plain one.
  void createPrivateDirectory(const std::string& path) {
    const std::wstring wide = wideText(path);
    {
      PrivateDescriptor descriptor = privateDescriptor();
      if (!api_.createDirectory(wide, descriptor.attributes())) {
        const DWORD code = api_.lastError();
        // The same code is returned when a file or a link has the name, so the attributes are
        // examined below before the path is accepted.
        if (code != ERROR_ALREADY_EXISTS)
          fail("transactional egress private directory creation failed", path, "CreateDirectoryW", code);
      }
    }
    const DWORD attributes = api_.getFileAttributes(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || !hasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY) ||
        hasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
      fail("transactional egress private directory is unsafe", path);
    // A folder that existed before ignored the descriptor given to CreateDirectoryW, so the access
    // list is set again for both cases.
    applyPrivateDacl(path);
  }

  // Finds the nearest existing ancestor, checks it up to the root and creates what is missing
  // below it. Ancestors that already existed keep their access lists; the final folder gets the
  // private one in either case.
  void ensurePrivateDirectoryChain(const std::string& folder) {
    std::vector<std::string> missing;
    std::string existing = folder;
    while (api_.getFileAttributes(wideText(existing)) == INVALID_FILE_ATTRIBUTES) {
      missing.push_back(existing);
      const std::string parent = windowsParentPath(existing);
      if (parent == existing) fail("transactional egress directory has no existing ancestor", folder);
      existing = parent;
    }
    checkChain(existing);
    // Keeps the existing ancestors open while the folders below them are created.
    DirectoryChainGuard guard(*this, existing);
    // The list was collected from the deepest folder upwards, so it is walked backwards. If only
    // C:\a exists and C:\a\b\c is wanted, b is created first and then c.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) createPrivateDirectory(*it);
    // Checks the complete path once more, now including the folders just created.
    checkChain(folder);
    applyPrivateDacl(folder);
  }

  // Reads exactly `size` bytes at the handle's position.
  std::string readExactly(HANDLE h, std::size_t size, const std::string& path) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    // ReadFile may deliver less than requested, so the loop continues after the bytes received.
    // Zero bytes mean the end of the file came too early, which is an error and not a short
    // result.
    while (done < size) {
      DWORD got = 0;
      if (!api_.readFile(h, bytes.data() + done, static_cast<DWORD>(size - done), &got))
        fail("transactional egress file read failed", path, "ReadFile", api_.lastError());
      if (got == 0) throw FormatException("transactional egress file truncated");
      done += got;
    }
    return bytes;
  }

  // A missing file gives nullopt, while an empty or oversized one throws: with a limit of 100,
  // sizes 1 to 100 are read and 0 or 101 are refused. The handle is closed on return, before a
  // caller renames the file.
  std::optional<std::string> readBoundedFile(const std::string& path, std::size_t limit) {
    const std::wstring wide = wideText(path);
    if (api_.getFileAttributes(wide) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    Handle h(api_, api_.createFile(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h.valid()) {
      const DWORD code = api_.lastError();
      // The file can vanish between the attribute query and the open, and that counts as missing
      // too.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
      fail("transactional egress file open failed", path, "CreateFileW", code);
    }
    if (hasAttribute(handleAttributes(h.get(), path), FILE_ATTRIBUTE_REPARSE_POINT))
      fail("transactional egress handle must not be a reparse point", path);
    LARGE_INTEGER size{};
    if (!api_.getFileSizeEx(h.get(), &size))
      fail("transactional egress file size unavailable", path, "GetFileSizeEx", api_.lastError());
    if (size.QuadPart < 1 || static_cast<std::uint64_t>(size.QuadPart) > limit)
      throw FormatException("invalid transactional egress file size");
    return readExactly(h.get(), static_cast<std::size_t>(size.QuadPart), path);
  }

  // Answers whether the file was created (a name that was taken is not ours to delete).
  void writeDurableNewFile(const std::string& path, std::string_view bytes, bool& created) {
    HANDLE opened;
    {
      PrivateDescriptor descriptor = privateDescriptor();
      // CREATE_NEW fails if the name is taken, so an existing file is never overwritten. Share
      // mode 0 keeps others from opening the file until this handle closes.
      opened = api_.createFile(wideText(path), GENERIC_READ | GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
      if (opened == INVALID_HANDLE_VALUE)
        fail("transactional egress file create-new failed", path, "CreateFileW", api_.lastError());
    }
    // Set before anything below can throw. As a reference parameter it reaches the caller even
    // then, so the caller knows that there is a file to remove.
    created = true;
    Handle h(api_, opened);
    if (hasAttribute(handleAttributes(h.get(), path), FILE_ATTRIBUTE_REPARSE_POINT))
      fail("transactional egress handle must not be a reparse point", path);
    for (std::string_view rest = bytes; !rest.empty();) {
      DWORD written = 0;
      // WriteFile takes a 32-bit length, so one call writes at most 1 GiB and the loop carries on
      // with the rest. The same loop handles partial writes.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
      if (!api_.writeFile(h.get(), rest.data(), chunk, &written))
        fail("transactional egress file write failed", path, "WriteFile", api_.lastError());
      if (written == 0) fail("transactional egress file write made no progress", path);
      rest.remove_prefix(written);
    }
    // Pushes the content to disk before the caller renames the file, so that the target name does
    // not come to refer to data still in memory.
    if (!api_.flushFileBuffers(h.get()))
      fail("transactional egress file flush failed", path, "FlushFileBuffers", api_.lastError());
    // Writing left the position at the end; without going back, the read below would find no
    // bytes.
    if (!api_.rewind(h.get())) fail("transactional egress file rewind failed", path, "SetFilePointerEx", api_.lastError());
    if (!egressBytesEqual(readExactly(h.get(), bytes.size(), path), bytes))
      throw StateError("transactional egress durable read-back mismatch");
  }

  // Renames, and retries errors that another process briefly holding the file can cause. Copying
  // is not among the flags, so both names have to be on the same volume.
  void installWithRetry(const std::string& temp, const std::string& target, bool replace) {
    const std::wstring from = wideText(temp);
    const std::wstring to = wideText(target);
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    DWORD code = 0;
    for (int attempt = 1;; ++attempt) {
      if (api_.moveFileEx(from, to, flags)) return;
      // Saved at once, since the attribute query below can change the last error and the final
      // message should describe the rename.
      code = api_.lastError();
      // With the source no longer found, another try could not succeed.
      if (api_.getFileAttributes(from) == INVALID_FILE_ATTRIBUTES) break;
      const bool transient = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == kErrorLockViolation;
      if (!transient || attempt == kInstallAttempts) break;
      sleep_(kInstallRetryStep * attempt);
    }
    fail("durable egress intent rename failed", target, "MoveFileExW", code);
  }

  // Deletes without following a reparse point; a failure is left for the caller to ignore.
  void deleteIfPresent(const std::string& path) {
    const std::wstring wide = wideText(path);
    if (api_.getFileAttributes(wide) == INVALID_FILE_ATTRIBUTES) return;
    // The deletion happens when the handle closes, which is at the end of this function. If the
    // open fails, the handle is invalid and nothing happens.
    Handle h(api_, api_.createFile(wide, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT));
  }

  std::string uniqueSiblingName(const std::string& target, std::string_view suffix) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The counter separates names that this layer makes within the same microsecond; the process
    // id separates those of different processes.
    return egressUniqueSiblingName(target, suffix, static_cast<std::int64_t>(::GetCurrentProcessId()), micros,
                                   ++counter_);
  }

  void moveAside(const std::string& target, const std::string& aside) {
    // Replacing is not allowed here, so the call fails if the new name is already in use.
    if (!api_.moveFileEx(wideText(target), wideText(aside), MOVEFILE_WRITE_THROUGH))
      fail("durable egress intent clear failed", target, "MoveFileExW", api_.lastError());
  }

 private:
  // The function slots, the SID and the counter are filled in without synchronisation, so one
  // layer must not be used from several threads at once.
  EgressJournalWin32 api_;
  EgressRetrySleep sleep_;
  std::optional<std::wstring> userSid_;
  std::uint64_t counter_ = 0;
};

std::optional<std::string> Win32LockedFile::read(std::size_t limit) { return layer_.readBoundedFile(target_, limit); }

// The given bytes must be between 1 and the limit in number, because the read after the rename
// enforces those bounds when the new content is already in place.
void Win32LockedFile::replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) {
  const std::string temp = layer_.uniqueSiblingName(target_, "tmp");
  bool created = false;
  try {
    layer_.writeDurableNewFile(temp, bytes, created);
    // Allows overwriting only when a target was found. A target of invalid size throws here,
    // before the rename, and so remains untouched.
    const bool replacing = layer_.readBoundedFile(target_, limit).has_value();
    layer_.installWithRetry(temp, target_, replacing);
    const auto installed = layer_.readBoundedFile(target_, limit);
    if (!installed || !egressBytesEqual(*installed, bytes)) throw StateError(mismatchMessage);
  } catch (...) {
    // Removes only a file that this call created. After a completed rename the temporary name is
    // gone and the deletion returns early.
    if (created) layer_.deleteIfPresent(temp);
    throw;
  }
  layer_.deleteIfPresent(temp);
}

// Does nothing when the target is missing. A target that is empty or over the limit makes the read
// throw and stays where it is.
void Win32LockedFile::clear() {
  if (!layer_.readBoundedFile(target_, kEgressLedgerFileLimit)) return;
  const std::string cleared = layer_.uniqueSiblingName(target_, "cleared");
  // The rename alone clears the target name. If the deletion afterwards fails, what is left has
  // another name and is not read as the target.
  layer_.moveAside(target_, cleared);
  layer_.deleteIfPresent(cleared);
}

}  // namespace

// Each call gives an independent layer with its own bindings, cached SID and name counter. An
// empty sleep function selects the system's Sleep.
std::unique_ptr<EgressPrivateFiles> makeWin32EgressPrivateFiles(EgressRetrySleep sleep) {
  return std::make_unique<Win32EgressPrivateFiles>(std::move(sleep));
}

}  // namespace kq::win32
