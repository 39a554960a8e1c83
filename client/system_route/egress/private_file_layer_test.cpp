/*
 * Runs the Linux private file layer against real folders, files, links and locks in a temporary
 * directory. The fixture's helpers each take the lock for a single operation, while tests that
 * need several steps under one lock call withEgressFileLock themselves. Time is faked, so lock
 * retries are counted instead of waited for, and a forked process or a second thread plays the
 * competing lock owner. Besides results and error texts, the tests compare folder listings and
 * modes, which shows leftovers and followed links that a return value would hide.
 */
#include "client/system_route/egress/private_file_layer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/private_file_names.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sleeps return at once; each is recorded, and `onSleep` may act on the n-th one (1-based).
class RecordingClock : public test::FakeClock {
 public:
  void sleepFor(std::chrono::milliseconds delay) override {
    // The delay is recorded before the hook runs, so the hook's number counts the current sleep:
    // the first call passes 1.
    sleeps.push_back(delay);
    if (onSleep) onSleep(sleeps.size());
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> onSleep;
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link would show its own mode and not its
  // target's. The mask keeps the setuid, setgid and sticky bits along with the permissions.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The FileSystemException (or FormatException / StateError) text a call fails with.
template <typename F>
std::string failureOf(F&& f) {
  // Any other exception type passes through and fails the test, and a call that succeeds gives "no
  // failure", so a refusal that does not happen shows up in the comparison.
  try {
    f();
  } catch (const FileSystemException& e) {
    return e.message();
  } catch (const FormatException& e) {
    return e.message();
  } catch (const StateError& e) {
    return e.message();
  }
  return "no failure";
}

// A second process that holds the flock of `lockPath` until told to release it.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lockPath) {
    // Two pipes carry the handshake: the child reports on `ready` when it has taken the lock and
    // again when it has dropped it, and waits on `release` in between.
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The child leaves through _exit, so it runs neither the exit handlers nor the test
      // framework code copied from the parent. The differing codes tell which step failed.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      char c = 'l';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      (void)::read(release[0], &c, 1);  // a byte or the parent's end closing
      ::flock(fd, LOCK_UN);
      c = 'u';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    readyFd_ = ready[0];
    releaseFd_ = release[1];
    char c = 0;
    // Blocks until the child has the lock, so a test may rely on it being held once the
    // constructor returns. The parent has closed its copy of the write end, so a child that dies
    // early makes this read return 0 instead of hanging.
    EXPECT_EQ(::read(readyFd_, &c, 1), 1);
    EXPECT_EQ(c, 'l');
  }
  ~LockHolder() {
    // The child must be released before it is waited for, otherwise waitpid would block on a
    // process still waiting for its byte.
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(readyFd_);
  }
  // Returns once the other process has let go of the lock.
  void release() {
    // A second call does nothing, which lets a test release early and leave the destructor to run
    // as usual.
    if (releaseFd_ < 0) return;
    char c = 'r';
    EXPECT_EQ(::write(releaseFd_, &c, 1), 1);
    ::close(releaseFd_);
    releaseFd_ = -1;
    // Waits for the child's second byte, written after LOCK_UN; a retry made after this call
    // therefore finds the lock free.
    EXPECT_EQ(::read(readyFd_, &c, 1), 1);
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  int releaseFd_ = -1;
};

bool lockIsFree(const fs::path& lockPath) {
  // There is no O_CREAT, so a missing lock file counts as not free. flock belongs to the open file
  // description, so this fresh open conflicts even with a lock held by the same process; closing
  // it drops the lock if the probe got it.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class EgressPrivateFilesTest : public ::testing::Test {
 protected:
  // A fixed umask keeps the modes of files and folders the tests create independent of the
  // caller's environment. It is a process-wide setting, hence the restore in TearDown.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string read(const fs::path& target, std::size_t limit = kEgressLedgerFileLimit) {
    std::optional<std::string> bytes;
    layer_->withEgressFileLock(target.string(), [&](EgressLockedFile& f) { bytes = f.read(limit); });
    // An absent file gets a marker text, which keeps it distinct from any content a test writes.
    return bytes.value_or("<absent>");
  }
  void replace(const fs::path& target, const std::string& bytes, std::size_t limit = kEgressLedgerFileLimit) {
    layer_->withEgressFileLock(target.string(),
                               [&](EgressLockedFile& f) { f.replace(bytes, limit, "ledger installed-file mismatch"); });
  }
  void clear(const fs::path& target) {
    layer_->withEgressFileLock(target.string(), [&](EgressLockedFile& f) { f.clear(); });
  }

  test::TempDir dir_;
  // Must stay declared before layer_: the layer keeps a reference to this clock, and members are
  // built in declaration order and destroyed in reverse.
  RecordingClock clock_;
  std::unique_ptr<EgressPrivateFiles> layer_ = makeEgressPrivateFiles(clock_);
  mode_t oldMask_ = 0;
};

TEST_F(EgressPrivateFilesTest, CreatesThePrivateChainThenReplacesAndClearsWithoutLeftovers) {
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path folder = dir_.path() / "app" / "dravi-rt" / "transactional-egress";
  const fs::path ledger = folder / "ledger.json";

  std::string seenPath;
  // Taking the lock is enough to create the folders and the lock file; the action itself only
  // finds that the ledger is absent.
  layer_->withEgressFileLock(ledger.string(), [&](EgressLockedFile& f) {
    seenPath = f.path();
    EXPECT_EQ(f.read(kEgressLedgerFileLimit), std::nullopt);
  });
  EXPECT_EQ(seenPath, ledger.string());
  for (const fs::path& created : {dir_.path() / "app", dir_.path() / "app" / "dravi-rt", folder})
    EXPECT_EQ(modeOf(created), 0700u) << created;
  EXPECT_EQ(modeOf(dir_.path()), 0755u);  // an existing folder above keeps its mode
  EXPECT_EQ(entries(folder), std::vector<std::string>{"ledger.json.lock"});
  EXPECT_EQ(modeOf(folder / "ledger.json.lock"), 0600u);

  // The explicit length of 16 covers 14 characters of JSON, a zero byte and 0xff. Without it the
  // string would end at the zero byte, and the test would no longer show that content is handled
  // as raw bytes.
  const std::string binary("{\"entries\":[]}\0\xff", 16);
  replace(ledger, "first");
  // The first replace installs where no file exists, this one over an existing file; replace
  // passes that difference on to the install step.
  replace(ledger, binary);
  EXPECT_EQ(read(ledger), binary);
  EXPECT_EQ(readText(ledger), binary);
  EXPECT_EQ(modeOf(ledger), 0600u);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"ledger.json", "ledger.json.lock"}));

  // Several steps inside one lock see each other's work.
  layer_->withEgressFileLock(ledger.string(), [&](EgressLockedFile& f) {
    f.replace("second", kEgressLedgerFileLimit, "m");
    EXPECT_EQ(f.read(kEgressLedgerFileLimit), "second");
    f.clear();
    EXPECT_EQ(f.read(kEgressLedgerFileLimit), std::nullopt);
    f.clear();  // clearing an absent file does nothing
  });
  EXPECT_EQ(entries(folder), std::vector<std::string>{"ledger.json.lock"});  // the lock file stays
}

TEST_F(EgressPrivateFilesTest, ExistingFolderAndLockFileAreMadePrivateOnEveryOperation) {
  const fs::path folder = dir_.path() / "transactional-egress";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  writeText(folder / "node.json.lock", "");
  ::chmod((folder / "node.json.lock").c_str(), 0666);
  writeText(folder / "node.json", "{\"old\":1}");
  ::chmod((folder / "node.json").c_str(), 0644);

  // A plain read already tightens the folder and the lock file. The 0644 ledger file is still
  // readable, since read checks its type, owner and size but not its mode.
  EXPECT_EQ(read(folder / "node.json", kEgressSelectedNodeFileLimit), "{\"old\":1}");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "node.json.lock"), 0600u);
  replace(folder / "node.json", "{\"new\":2}", kEgressSelectedNodeFileLimit);
  EXPECT_EQ(modeOf(folder / "node.json"), 0600u);  // the new file is private whatever the old one was
}

TEST_F(EgressPrivateFilesTest, NothingIsFollowedThroughASymbolicLink) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  writeText(elsewhere / "secret", "outside");
  ::chmod((elsewhere / "secret").c_str(), 0644);
  const fs::path folder = dir_.path() / "journal";

  enum class Op { read, replace, clear };
  struct Case {
    const char* what;
    std::function<void()> setUp;
    fs::path target;
    Op op;
    const char* failure;
  };
  // Every row plants one obstacle on the path and names the operation that must stop at it. The
  // first two are caught while the folder chain is opened, the lock file rows while the lock is
  // taken, and the ledger rows only inside the action.
  const std::vector<Case> cases = {
      {"a folder above the journal folder", [&] { fs::create_directory_symlink(elsewhere, dir_.path() / "up"); },
       dir_.path() / "up" / "journal" / "ledger.json", Op::read,
       "transactional egress directory chain contains a reparse point"},
      {"the journal folder itself", [&] { fs::create_directory_symlink(elsewhere, folder); }, folder / "ledger.json",
       Op::replace, "transactional egress directory chain contains a reparse point"},
      {"the lock file", [&] {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "secret", folder / "ledger.json.lock");
       },
       folder / "ledger.json", Op::read, "transactional egress handle must not be a reparse point"},
      {"a dangling lock file", [&] {
         fs::create_directories(folder);
         // Creating through this link would produce "absent" in the other folder, which the
         // listing check after each case would reveal.
         fs::create_symlink(elsewhere / "absent", folder / "ledger.json.lock");
       },
       folder / "ledger.json", Op::read, "transactional egress handle must not be a reparse point"},
      {"the ledger, read", [&] {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "secret", folder / "ledger.json");
       },
       folder / "ledger.json", Op::read, "transactional egress handle must not be a reparse point"},
      {"the ledger, replaced", [&] {
         fs::create_directories(folder);
         // Replace writes its temporary file before it reads the existing target, so the refusal
         // comes when a temporary already exists and has to be removed again.
         fs::create_symlink(elsewhere / "secret", folder / "ledger.json");
       },
       folder / "ledger.json", Op::replace, "transactional egress handle must not be a reparse point"},
      {"the ledger, cleared", [&] {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "secret", folder / "ledger.json");
       },
       folder / "ledger.json", Op::clear, "transactional egress handle must not be a reparse point"},
      {"a file where a folder belongs", [&] { writeText(folder, "x"); }, folder / "ledger.json", Op::read,
       "transactional egress path component is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link left by the previous case as a link, without touching the folder it points
    // to; neither call minds a missing entry.
    fs::remove_all(folder);
    fs::remove(dir_.path() / "up");
    c.setUp();
    EXPECT_EQ(failureOf([&] {
                switch (c.op) {
                  case Op::read: read(c.target); break;
                  case Op::replace: replace(c.target, "new"); break;
                  case Op::clear: clear(c.target); break;
                }
              }),
              c.failure);
    // The link's target is untouched and nothing was added beside it.
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"secret"});
    EXPECT_EQ(readText(elsewhere / "secret"), "outside");
    // Had the folder link been followed, the layer would have set this mode to 0700.
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    EXPECT_EQ(modeOf(elsewhere / "secret"), 0644u);
    // symlink_status does not follow links, so the case where the journal folder is itself a link
    // is left out and only a real folder is searched for temporaries.
    if (fs::is_directory(fs::symlink_status(folder)) && c.op == Op::replace) {
      for (const auto& name : entries(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

TEST_F(EgressPrivateFilesTest, AnythingOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path folder = dir_.path() / "journal";
  const fs::path ledger = folder / "ledger.json";
  // The three owners are checked at different moments: the folder while it is opened, the lock
  // file before flock, and the ledger when replace reads the old content, by which time the
  // temporary has been written.
  const std::vector<fs::path> owned = {folder, folder / "ledger.json.lock", ledger};
  for (const fs::path& foreign : owned) {
    SCOPED_TRACE(foreign.string());
    // Starting from nothing undoes the previous chown, so exactly one entry is foreign in each
    // round.
    fs::remove_all(folder);
    replace(ledger, "mine");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureOf([&] { replace(ledger, "theirs"); }), "transactional egress path is not owned by the current user");
    EXPECT_EQ(readText(ledger), "mine");
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"ledger.json", "ledger.json.lock"}));
  }
}

TEST_F(EgressPrivateFilesTest, FileSizesOutsideOneToTheLimitAreRefusedAndBlockReplacement) {
  const fs::path folder = dir_.path() / "journal";
  fs::create_directories(folder);
  const fs::path node = folder / "node.json";
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // The limit is 4096 bytes, so the sizes tried are 0, 1, 4096 and 4097: both edges from either
  // side.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{kEgressSelectedNodeFileLimit, true},
                        Case{kEgressSelectedNodeFileLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    const std::string old(c.size, 'o');
    writeText(node, old);
    if (c.accepted) {
      EXPECT_EQ(read(node, kEgressSelectedNodeFileLimit), old);
      continue;
    }
    EXPECT_EQ(failureOf([&] { read(node, kEgressSelectedNodeFileLimit); }), "invalid transactional egress file size");
    EXPECT_EQ(failureOf([&] { replace(node, "{}", kEgressSelectedNodeFileLimit); }),
              "invalid transactional egress file size");
    // clear takes no limit from the caller and checks against the ledger's 65536, so the 4097-byte
    // file is removed although read and replace refused it. An empty file is refused by all three.
    EXPECT_EQ(failureOf([&] { clear(node); }), c.size == 0 ? "invalid transactional egress file size" : "no failure");
    if (c.size == 0) {
      EXPECT_EQ(readText(node), old);
    }
    // After the empty case the folder holds node.json and its lock file; after the oversized one
    // only the lock file, as clear has removed the other.
    EXPECT_EQ(entries(folder).size(), c.size == 0 ? 2u : 1u) << "no temporary or cleared file is left";
  }
}

TEST_F(EgressPrivateFilesTest, InvalidTargetsFailBeforeTouchingAnything) {
  // The empty text, "/" and the path ending in a slash have no file name. "/ledger.json" has one,
  // but its folder would be "/" itself, which the layer would have to make private.
  for (const std::string& target : {std::string(), std::string("/"), std::string("/ledger.json"),
                                   (dir_.path() / "journal" / "").string()}) {
    SCOPED_TRACE(target);
    bool ran = false;
    EXPECT_EQ(failureOf([&] { layer_->withEgressFileLock(target, [&](EgressLockedFile&) { ran = true; }); }),
              "transactional egress target path is invalid");
    EXPECT_FALSE(ran);
  }
  // The target is checked before the first folder is opened or created, so even "journal" must not
  // exist.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(EgressPrivateFilesTest, TemporaryNamesComeFromProcessTimeAndCounterAndATakenNameIsLeftAlone) {
  const fs::path folder = dir_.path() / "journal";
  const fs::path ledger = folder / "ledger.json";
  // With time frozen and the process id known, the counter is the only part of the name that
  // changes, so the test can predict the next name.
  clock_.setNow(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456)));
  const auto pid = static_cast<std::int64_t>(::getpid());
  EXPECT_EQ(egressUniqueSiblingName(ledger.string(), "tmp", pid, 1700000000123456, 1),
            ledger.string() + "." + std::to_string(pid) + "_1700000000123456_1.tmp");

  read(ledger);  // creates the folder; takes no name
  // The counter is raised before use, so a new layer's first name carries 1. Only replace and
  // clear take names, which is why the read above leaves it there.
  const fs::path first = egressUniqueSiblingName(ledger.string(), "tmp", pid, 1700000000123456, 1);
  fs::create_directory(first);  // someone else's entry under the name the first write will pick
  std::string path;
  try {
    replace(ledger, "x");
  } catch (const FileSystemException& e) {
    EXPECT_EQ(e.message(), "transactional egress file create-new failed");
    path = e.path();
    ASSERT_TRUE(e.osError().has_value());
    EXPECT_EQ(e.osError()->code, EEXIST);
  }
  // Checked outside the handler so that a replace that wrongly succeeds also fails the test: path
  // would then still be empty.
  EXPECT_EQ(path, first.string());
  EXPECT_TRUE(fs::is_directory(first));
  replace(ledger, "y");  // the counter moved on
  EXPECT_EQ(read(ledger), "y");
}

TEST_F(EgressPrivateFilesTest, LockHeldElsewhereFailsAfterTheRetryBudgetWithTheOsCode) {
  const fs::path ledger = dir_.path() / "journal" / "ledger.json";
  // Creates the journal folder first; the holder can create a lock file but not the folder around
  // it.
  read(ledger);
  LockHolder holder(ledger.string() + ".lock");
  bool ran = false;
  try {
    layer_->withEgressFileLock(ledger.string(), [&](EgressLockedFile&) { ran = true; });
    ADD_FAILURE() << "expected the lock to stay unavailable";
  } catch (const FileSystemException& e) {
    EXPECT_EQ(e.message(), "transactional egress lock acquisition failed");
    EXPECT_EQ(e.path(), ledger.string() + ".lock");
    ASSERT_TRUE(e.osError().has_value());
    EXPECT_EQ(e.osError()->code, EWOULDBLOCK);
  }
  EXPECT_FALSE(ran);
  // No pause follows the last attempt, so 120 attempts make 119 sleeps, 2975 ms in all on a real
  // clock.
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(119, 25ms));  // 120 attempts
}

TEST_F(EgressPrivateFilesTest, AShorterHoldIsWaitedForAndTheLockIsReleasedAfterAFailingAction) {
  const fs::path ledger = dir_.path() / "journal" / "ledger.json";
  const fs::path lock = ledger.string() + ".lock";
  read(ledger);
  {
    LockHolder holder(lock);
    clock_.onSleep = [&](std::size_t n) {
      // The release happens within the fifth sleep and returns only after the other process has
      // unlocked, so the sixth attempt succeeds and the count is exactly 5.
      if (n == 5) holder.release();
    };
    replace(ledger, "after the wait");
  }
  EXPECT_EQ(clock_.sleeps.size(), 5u);
  EXPECT_EQ(read(ledger), "after the wait");

  // Not derived from std::exception, so it also shows that the layer passes on whatever type the
  // action throws.
  struct ActionFailure {};
  EXPECT_THROW(layer_->withEgressFileLock(ledger.string(),
                                          [&](EgressLockedFile&) {
                                            // Probing from inside the action proves that the lock
                                            // is really held at that moment, which gives the check
                                            // after the throw its meaning.
                                            EXPECT_FALSE(lockIsFree(lock));
                                            throw ActionFailure{};
                                          }),
               ActionFailure);
  EXPECT_TRUE(lockIsFree(lock));
}

TEST_F(EgressPrivateFilesTest, WorkersOfOneProcessExcludeEachOther) {
  const fs::path ledger = dir_.path() / "journal" / "ledger.json";
  std::promise<void> holding, letGo;
  std::thread first([&] {
    // Each worker needs its own layer object, because the name counter inside is not guarded
    // against use from two threads.
    auto own = makeEgressPrivateFiles(clock_);
    own->withEgressFileLock(ledger.string(), [&](EgressLockedFile& f) {
      f.replace("first", kEgressLedgerFileLimit, "m");
      holding.set_value();
      letGo.get_future().wait();
    });
  });
  // The second worker starts only after the first has written and still holds the lock, so its
  // first attempt is bound to fail.
  holding.get_future().wait();
  RecordingClock secondClock;
  secondClock.onSleep = [&](std::size_t n) {
    // The equality matters: a promise may be set only once, and more sleeps can follow this one.
    if (n == 3) letGo.set_value();
    // Without a real pause the remaining attempts could be used up before the first thread is
    // scheduled again. Sleeps 3 to 119 give it at least 585 ms.
    if (n >= 3) std::this_thread::sleep_for(5ms);  // the first worker needs real time to let go
  };
  auto second = makeEgressPrivateFiles(secondClock);
  std::optional<std::string> seen;
  second->withEgressFileLock(ledger.string(), [&](EgressLockedFile& f) { seen = f.read(kEgressLedgerFileLimit); });
  first.join();
  // A lower bound only, since how many more retries follow the third depends on thread scheduling.
  EXPECT_GE(secondClock.sleeps.size(), 3u);
  EXPECT_EQ(seen, "first");
}

}  // namespace
}  // namespace kq
