/*
 * Keeps files as path-to-bytes entries and runs the journal's locked file operations on them.
 * withEgressFileLock takes the target's own mutex and hands the action a file object whose read,
 * replace and clear first announce a step to the hook, then touch the map. The store's single
 * mutex covers one access at a time, while the per-path mutex spans the whole action.
 */
#include "client/system_route/egress/testing/in_memory_private_files.h"

#include "client/foundation/errors/platform_exceptions.h"

namespace kq::test {

std::optional<std::string> InMemoryEgressFileStore::get(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void InMemoryEgressFileStore::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
}

std::vector<std::string> InMemoryEgressFileStore::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& [path, bytes] : files_) result.push_back(path);
  return result;
}

void InMemoryEgressFileStore::setStepHook(StepHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void InMemoryEgressFileStore::corruptNextInstall() {
  std::lock_guard lock(mutex_);
  corruptNext_ = true;
}

int InMemoryEgressFileStore::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

// Lock entries are never removed, so the returned reference stays valid for the store's lifetime
// after mutex_ is released.
std::mutex& InMemoryEgressFileStore::lockFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void InMemoryEgressFileStore::step(std::string_view name, const std::string& path) const {
  // Copied out so the hook runs without mutex_ held: it may call get or put on this store, which
  // would otherwise lock the same mutex twice.
  StepHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(name, path);
}

void InMemoryEgressFileStore::install(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // With the flag set, "abc" is stored as "abc~"; the flag is then reset, so one install is
  // affected.
  files_[path] = std::string(bytes) + (corruptNext_ ? "~" : "");
  corruptNext_ = false;
  ++installs_;
}

void InMemoryEgressFileStore::erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

namespace {

class InMemoryLockedFile : public EgressLockedFile {
 public:
  InMemoryLockedFile(InMemoryEgressFileStore& store, std::string path) : store_(store), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  std::optional<std::string> read(std::size_t limit) override {
    store_.step("read", path_);
    auto bytes = store_.get(path_);
    // An absent file gives nullopt, but an empty one throws: with limit 4, sizes 1 to 4 pass while
    // 0 and 5 fail.
    if (bytes && (bytes->empty() || bytes->size() > limit)) throw FormatException("invalid transactional egress file size");
    return bytes;
  }

  void replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) override {
    (void)read(limit);  // an unreadable target blocks its replacement
    store_.step("install", path_);
    store_.install(path_, bytes);
    // A mismatch throws without rolling back: the new bytes stay in the store and the install is
    // already counted.
    const auto back = read(limit);
    if (!back || *back != bytes) throw StateError(mismatchMessage);
  }

  void clear() override {
    store_.step("clear", path_);
    store_.erase(path_);
  }

 private:
  InMemoryEgressFileStore& store_;
  std::string path_;
};

class InMemoryEgressPrivateFiles : public EgressPrivateFiles {
 public:
  explicit InMemoryEgressPrivateFiles(std::shared_ptr<InMemoryEgressFileStore> store) : store_(std::move(store)) {}

  void withEgressFileLock(const std::string& target, const std::function<void(EgressLockedFile&)>& action) override {
    // Announced before the target's mutex is taken, so a throwing hook ends the call without
    // locking it or running the action.
    store_->step("lock", target);
    std::lock_guard lock(store_->lockFor(target));
    InMemoryLockedFile file(*store_, target);
    action(file);
  }

 private:
  std::shared_ptr<InMemoryEgressFileStore> store_;
};

}  // namespace

std::unique_ptr<EgressPrivateFiles> makeInMemoryEgressPrivateFiles(std::shared_ptr<InMemoryEgressFileStore> store) {
  return std::make_unique<InMemoryEgressPrivateFiles>(std::move(store));
}

EgressPrivateFilesFactory inMemoryEgressFiles(std::shared_ptr<InMemoryEgressFileStore> store) {
  return [store](Clock&) { return makeInMemoryEgressPrivateFiles(store); };
}

}  // namespace kq::test
