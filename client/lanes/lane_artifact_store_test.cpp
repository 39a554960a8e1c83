/*
 * Runs the artefact store against real files in temporary directories, with a fake clock and
 * captured log lines. waitFor drives each coroutine to its end, so the tests read as plain
 * sequences. The fetchers are local lambdas that count calls, serve bad bytes or plant a file in
 * the middle of a download. Verification is static and is tested without a store, while the sweep
 * is tested first through a table of cases and then on files it must leave alone.
 */
#include "client/lanes/lane_artifact_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kq {
namespace {

// Well formed but not the digest of any content used here, so it passes the name checks and serves
// as a sure mismatch in the verification cases.
const std::string kSha(64, 'a');

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LaneArtifactStoreTest : public ::testing::Test {
 protected:
  // Each layout gets its own subdirectory, so two stores in one test do not see each other's
  // files. The budget follows the layout: 16 MiB for rule sets and 2 MiB for IP sets.
  LaneArtifactStore& store(LaneArtifactLayout layout) {
    auto dir = temp_.path() / std::string(layout.directoryName);
    auto provider = [dir] { return dir; };
    const std::int64_t budget = layout.suffix == ".lrb" ? 16777216 : 2097152;
    stores_.push_back(std::make_unique<LaneArtifactStore>(layout, budget, layout.suffix == ".lrb" ? "LaneRuleSet" : "LaneIpSet",
                                                          provider, clock_));
    return *stores_.back();
  }
  // Asking for the directory also creates it, which lets a test plant files before the store's
  // first operation.
  fs::path dirOf(LaneArtifactStore& s) { return s.directory(); }

  test::TempDir temp_;
  test::FakeClock clock_;
  // Held by pointer so that references returned by earlier store() calls stay valid when the
  // vector grows. Declared after the clock, so the stores that refer to it are destroyed first.
  std::vector<std::unique_ptr<LaneArtifactStore>> stores_;
};

TEST_F(LaneArtifactStoreTest, NamesAcceptOnlyLowerHexDigestsOfTheirOwnLayout) {
  auto& rules = store(kLaneRuleSetLayout);
  auto& ips = store(kLaneIpSetLayout);
  EXPECT_EQ(rules.fileNameFor(kSha), "lane-dl-" + kSha + ".lrb");
  EXPECT_EQ(ips.fileNameFor(kSha), "lane-ip-" + kSha + ".lip");
  EXPECT_EQ(rules.fileNameFor(std::string(64, 'A')), std::nullopt);
  EXPECT_EQ(rules.fileNameFor(std::string(63, 'a')), std::nullopt);
  // Three characters and 61 more make 64, so the length is right and only the character check can
  // refuse it.
  EXPECT_EQ(rules.fileNameFor("../" + std::string(61, 'a')), std::nullopt);

  EXPECT_EQ(ips.shaFromFileName("lane-ip-" + kSha + ".lip"), kSha);
  EXPECT_EQ(rules.shaFromFileName("lane-ip-" + kSha + ".lip"), std::nullopt);
  EXPECT_EQ(ips.shaFromFileName("lane-ip-" + std::string(64, 'g') + ".lip"), std::nullopt);
  // Prefix and suffix both match here, and the digest between them is empty.
  EXPECT_EQ(ips.shaFromFileName("lane-ip-.lip"), std::nullopt);

  struct Case {
    std::string name;
    bool own;
  };
  // The base name before the mark decides, not the hex after it; a bare mark without a base
  // belongs to nobody.
  const std::vector<Case> temps{
      {"ref.json.tmp-1a2b", true},
      {"ref.scope.tmp-0", true},
      {"lane-ip-" + kSha + ".lip.tmp-ffffffff", true},
      {".tmp-1a2b", false},
      {"notes.txt.tmp-1a2b", false},
      {"lane-dl-" + kSha + ".lrb.tmp-1", false},  // the other store's artefact
      {"ref.json", false},
  };
  for (const auto& c : temps) EXPECT_EQ(ips.isOwnTempFile(c.name), c.own) << c.name;
  EXPECT_THROW(ips.artifactPath("x"), ArgumentError);
}

TEST_F(LaneArtifactStoreTest, SmallReadsHoldTheirLimitsAndReadNoMoreThanOneBytePastIt) {
  auto& ips = store(kLaneIpSetLayout);
  auto& rules = store(kLaneRuleSetLayout);
  // One byte over the 16384 allowed in the first read and far below the 262144 of the second, so
  // the same content is refused by one limit and returned under the other.
  const std::string big(16385, 'x');
  writeFile(dirOf(ips) / "ref.json", big);
  writeFile(dirOf(rules) / "ref.json", big);
  EXPECT_EQ(test::waitFor(ips.readNamedFile("ref.json", 16384)), std::nullopt);
  EXPECT_EQ(test::waitFor(rules.readNamedFile("ref.json", 262144)), big);
  EXPECT_TRUE(fs::exists(dirOf(ips) / "ref.json"));  // refused, not removed
  EXPECT_EQ(test::waitFor(ips.readNamedFile("absent", 10)), std::nullopt);

  // A file whose length says nothing: only limit + 1 bytes are read before it is refused.
  ASSERT_EQ(::symlink("/dev/zero", (dirOf(ips) / "endless").c_str()), 0);
  // Capturing starts before the endless read, so the zero count further down shows that neither an
  // oversized file nor invalid text is logged as unreadable.
  test::LogCapture log;
  EXPECT_EQ(test::waitFor(ips.readNamedFile("endless", 16384)), std::nullopt);
  ASSERT_EQ(::symlink("/proc/self/status", (dirOf(ips) / "proc").c_str()), 0);
  EXPECT_NE(test::waitFor(ips.readNamedFile("proc", 16384)), std::nullopt);  // its length reads as 0

  writeFile(dirOf(ips) / "ref.scope", " \n\t ");
  EXPECT_EQ(test::waitFor(ips.readScope()), std::nullopt);
  writeFile(dirOf(ips) / "ref.scope", std::string(32, 'c') + "\n");
  EXPECT_EQ(test::waitFor(ips.readScope()), std::string(32, 'c'));

  // The byte 0xff cannot occur in UTF-8, so the content is refused although it is well within the
  // limit.
  writeFile(dirOf(ips) / "bad", "\xff\xfe");
  EXPECT_EQ(test::waitFor(ips.readNamedFile("bad", 100)), std::nullopt);
  EXPECT_EQ(log.count("unreadable"), 0u);
  fs::create_directory(dirOf(ips) / "dir");
  EXPECT_EQ(test::waitFor(ips.readNamedFile("dir", 100)), std::nullopt);
  // 21 is EISDIR on Linux. This is the one read here that fails in a step, and the only one to
  // leave a log line.
  EXPECT_EQ(log.count("[LaneIpSet] dir unreadable: 21"), 1u);
}

TEST(LaneArtifactVerifyTest, DownloadsAreCheckedInOrderAndInflateWithinTheLimit) {
  const std::string exact(1000, 'r');
  const std::string gz = test::gzipBytes(exact);
  const std::string over = test::gzipBytes(exact + "r");
  // A gzip stream ends with a four-byte checksum and a four-byte length. Cutting four bytes
  // removes the length while the compressed data stays whole, so the inflater has to insist on a
  // complete trailer.
  const std::string truncated = gz.substr(0, gz.size() - 4);
  struct Case {
    std::string name;
    std::string bytes;
    std::string gzSha;
    std::string rawSha;
    std::optional<std::int64_t> expected;
    // None means that verification succeeds and yields the raw bytes.
    std::optional<LaneRuleSetInstallResult> failure;
  };
  const std::string raw = sha256Hex(exact);
  // Each row breaks one check and leaves those before it satisfied. The damaged bodies carry the
  // digest of their damaged form; otherwise they would stop at gzipShaMismatch and never reach the
  // inflater.
  const std::vector<Case> cases{
      {"exactly the limit", gz, sha256Hex(gz), raw, 1000, std::nullopt},
      {"no expected size", gz, sha256Hex(gz), raw, std::nullopt, std::nullopt},
      {"one byte past it", over, sha256Hex(over), sha256Hex(exact + "r"), std::nullopt,
       LaneRuleSetInstallResult::badGzip},
      {"wrong compressed digest", gz, kSha, raw, 1000, LaneRuleSetInstallResult::gzipShaMismatch},
      {"not gzip", "plain", sha256Hex("plain"), raw, 1000, LaneRuleSetInstallResult::badGzip},
      {"truncated", truncated, sha256Hex(truncated), raw, 1000, LaneRuleSetInstallResult::badGzip},
      {"bytes after the end", gz + "x", sha256Hex(gz + "x"), raw, 1000, LaneRuleSetInstallResult::badGzip},
      {"wrong expected size", gz, sha256Hex(gz), raw, 999, LaneRuleSetInstallResult::rawMismatch},
      {"wrong raw digest", gz, sha256Hex(gz), kSha, 1000, LaneRuleSetInstallResult::rawMismatch},
  };
  for (const auto& c : cases) {
    const auto result = LaneArtifactStore::verifyDownload(c.bytes, c.gzSha, c.rawSha, c.expected, 1000);
    if (c.failure) {
      // An assertion that ends the test, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<LaneRuleSetInstallResult>(result)) << c.name;
      EXPECT_EQ(std::get<LaneRuleSetInstallResult>(result), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
      EXPECT_EQ(std::get<std::string>(result), exact) << c.name;
    }
  }
}

// 64 MiB of zeros against a cap of 4 MiB. The raw digest passed in is wrong as well, so badGzip
// instead of rawMismatch shows that inflation was refused before any raw digest was compared.
TEST(LaneArtifactVerifyTest, AGzipBombStopsAtTheRuleSetCap) {
  const std::string bomb = test::gzipBytes(std::string(64 * 1024 * 1024, '\0'));
  // Guards the premise of the test: the body must be small for its expansion to matter.
  ASSERT_LT(bomb.size(), 200000u);
  const auto result = LaneArtifactStore::verifyDownload(bomb, sha256Hex(bomb), kSha, std::nullopt,
                                                        kLaneRuleSetLayout.maxRawBytes);
  ASSERT_TRUE(std::holds_alternative<LaneRuleSetInstallResult>(result));
  EXPECT_EQ(std::get<LaneRuleSetInstallResult>(result), LaneRuleSetInstallResult::badGzip);
}

struct Artefact {
  std::string raw;
  // Computed from `raw`, which must therefore be declared first. Tests initialise only `raw` and
  // get the matching compressed form.
  std::string gz = test::gzipBytes(raw);
  // Both digests are derived from the contents, so the request is consistent by construction; a
  // test breaks it by serving other bytes. The store hands the path on to the fetcher without
  // reading it.
  LaneDownloadRequest request() const {
    return {"/api/v3/client/rules/lanes/" + sha256Hex(gz) + ".lip", sha256Hex(gz), sha256Hex(raw), 167952,
            static_cast<std::int64_t>(raw.size())};
  }
};

TEST_F(LaneArtifactStoreTest, InstallWritesVerifiedBytesOnceAndReusesThemAfterwards) {
  auto& ips = store(kLaneIpSetLayout);
  const Artefact artefact{std::string(24, 'i')};
  int fetches = 0;
  std::string served = artefact.gz;
  // `served` is captured by reference and read at each call, so the test can change the answer
  // between installs.
  LaneArtifactFetcher fetcher = [&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    ++fetches;
    co_return std::string(served);  // a copy: co_return of an lvalue would move from it
  };
  const fs::path file = ips.artifactPath(artefact.request().rawSha256);

  served = "corrupt";
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::gzipShaMismatch);
  EXPECT_TRUE(fs::is_empty(dirOf(ips)));  // nothing of a bad download reaches the disk

  served = artefact.gz;
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::written);
  EXPECT_EQ(readFile(file), artefact.raw);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A single entry means that the temporary of the write is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirOf(ips)), fs::directory_iterator()), 1);

  // Moving the clock an hour on sets the stamp of a reuse apart from the time of writing.
  clock_.advance(3600s);
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::reused);
  // One fetch for the corrupt body and one for the good one; the reuse made none.
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(file)), clock_.now());

  // A damaged file is fetched again and replaced.
  writeFile(file, std::string(24, 'x'));
  // The damaged content has the same 24 bytes in length, so only the digest can give it away.
  EXPECT_FALSE(test::waitFor(ips.hasIntactArtifact(artefact.request().rawSha256, 24)));
  // The result is `written` because the damaged file was removed before the download; left in
  // place, it would have blocked the write.
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::written);
  EXPECT_EQ(readFile(file), artefact.raw);
}

TEST_F(LaneArtifactStoreTest, InstallNeverReplacesATargetThatAppearedDuringTheDownload) {
  auto& ips = store(kLaneIpSetLayout);
  const Artefact artefact{std::string(24, 'i')};
  const fs::path file = ips.artifactPath(artefact.request().rawSha256);
  std::string appearing = artefact.raw;
  // The fetcher runs after the first check and before the write, so a file planted here lands
  // exactly in the gap between them.
  LaneArtifactFetcher fetcher = [&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    writeFile(file, appearing);  // another writer finished first
    co_return artefact.gz;
  };
  // The download took place, yet the result is `reused`: the write met an existing target, and
  // that file passed its check.
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::reused);
  fs::remove(file);
  appearing = "not the artefact";
  test::LogCapture log;
  // The same race, but the file that appeared is wrong. It is neither accepted nor overwritten,
  // and the caller gets an error.
  EXPECT_EQ(test::waitFor(ips.ensureArtifact(artefact.request(), fetcher)), LaneRuleSetInstallResult::ioError);
  EXPECT_EQ(readFile(file), "not the artefact");
  // 17 is EEXIST on Linux, the code that a write without replacement returns for a present target.
  EXPECT_EQ(log.count("[LaneIpSet] write lane-ip-" + artefact.request().rawSha256 + ".lip failed: 17"), 1u);
  // The refused install must also have cleaned up its own temporary.
  for (const auto& entry : fs::directory_iterator(dirOf(ips))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(LaneArtifactStoreTest, AtomicWritesReplaceAndScopeRefsComeAndGo) {
  auto& rules = store(kLaneRuleSetLayout);
  test::waitFor(rules.writeNamedFile("ref.json", "{}"));
  test::waitFor(rules.writeNamedFile("ref.json", R"({"v":1})"));
  EXPECT_EQ(readFile(dirOf(rules) / "ref.json"), R"({"v":1})");
  test::waitFor(rules.writeScopeRef(std::string(32, 'd')));
  EXPECT_EQ(readFile(dirOf(rules) / "ref.scope"), std::string(32, 'd'));
  test::waitFor(rules.writeScopeRef(std::nullopt));
  EXPECT_FALSE(fs::exists(dirOf(rules) / "ref.scope"));
  EXPECT_TRUE(test::waitFor(rules.deleteNamedFile("ref.scope")));  // already gone
  // Only "ref.json" is left: two writes to it and one to the scope file left no temporaries
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirOf(rules)), fs::directory_iterator()), 1);
}

// Files of `size` bytes (sparse), each an hour older than the next.
std::vector<std::string> plantArtefacts(LaneArtifactStore& s, const fs::path& dir, int count, std::int64_t size) {
  std::vector<std::string> shas;
  // Starting count + 1 hours back keeps each file in the past. With six files, number 0 is seven
  // hours old and number 5 is two hours old.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(count + 1);
  for (int i = 0; i < count; ++i) {
    std::string sha(63, 'a');
    // The index becomes the last character of the digest, so `count` may be at most ten.
    sha.push_back("0123456789"[i]);
    const fs::path path = dir / *s.fileNameFor(sha);
    writeFile(path, "");
    // Sets the length without writing data. The sweep looks at name, size and time only, so the
    // content need not match the digest.
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    fs::last_write_time(path, base + std::chrono::hours(i));
    shas.push_back(sha);
  }
  return shas;
}

TEST_F(LaneArtifactStoreTest, SweepKeepsTheNewestWithinBudgetAndTouchesOnlyItsOwnRegularFiles) {
  struct Case {
    std::string name;
    LaneArtifactLayout layout;
    std::int64_t size;
    std::set<int> keep;
    bool force;
    std::set<int> deleted;
  };
  // Six files per case, number 0 the oldest. Two rule sets go because the remaining four make
  // 16777216 bytes, exactly the budget. With number 0 kept, 1 and 2 go instead, leaving 0, 3, 4
  // and 5. At 1 MiB each the 2 MiB budget leaves room for two. Forcing deletes all but the kept
  // ones, however small.
  const std::vector<Case> cases{
      {"rule sets of 4 MiB", kLaneRuleSetLayout, 4194304, {}, false, {0, 1}},
      {"IP sets of 100 KiB", kLaneIpSetLayout, 102400, {}, false, {0, 1}},
      {"kept ones are skipped", kLaneIpSetLayout, 102400, {0}, false, {1, 2}},
      {"over budget", kLaneIpSetLayout, 1048576, {}, false, {0, 1, 2, 3}},
      {"forced", kLaneIpSetLayout, 10, {2, 5}, true, {0, 1, 3, 4}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so that leftovers of one do not count in the next.
    test::TempDir temp;
    const fs::path dir = temp.path();
    auto provider = [dir] { return dir; };
    LaneArtifactStore s(c.layout, c.layout.suffix == ".lrb" ? 16777216 : 2097152, "T", provider, clock_);
    const auto shas = plantArtefacts(s, dir, 6, c.size);
    std::set<std::string> keep, expected;
    for (int i : c.keep) keep.insert(shas[i]);
    for (int i : c.deleted) expected.insert(shas[i]);
    const auto result = test::waitFor(s.sweep(keep, c.force));
    EXPECT_EQ(result.deleted, expected) << c.name;
    EXPECT_TRUE(result.failed.empty()) << c.name;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(dir / *s.fileNameFor(shas[i])), !c.deleted.contains(i)) << c.name;
  }

  auto& ips = store(kLaneIpSetLayout);
  const fs::path dir = dirOf(ips);
  test::TempDir outside;
  writeFile(outside.file("victim"), "v");
  writeFile(dir / "ref.json.tmp-1a2b", "");
  writeFile(dir / "notes.tmp-1a2b", "");
  // A directory and two links follow, under names the store would otherwise claim, so only the
  // check for regular files protects them.
  fs::create_directory(dir / ("lane-ip-" + kSha + ".lip.tmp-1"));
  fs::create_symlink(outside.file("victim"), dir / ("lane-ip-" + std::string(64, 'b') + ".lip"));
  fs::create_symlink(outside.file("victim"), dir / "ref.scope.tmp-2");
  // Nothing kept and forced, the widest sweep there is; what survives does so by its name or its
  // type.
  const auto result = test::waitFor(ips.sweep({}, true));
  // The removed temporary does not show up here, since the result lists artefacts only.
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_FALSE(fs::exists(dir / "ref.json.tmp-1a2b"));
  EXPECT_TRUE(fs::exists(dir / "notes.tmp-1a2b"));
  EXPECT_TRUE(fs::is_directory(dir / ("lane-ip-" + kSha + ".lip.tmp-1")));
  EXPECT_TRUE(fs::is_symlink(dir / "ref.scope.tmp-2"));
  EXPECT_TRUE(fs::is_symlink(dir / ("lane-ip-" + std::string(64, 'b') + ".lip")));
  // The links were left in place, and the file they point to outside the directory still has its
  // content.
  EXPECT_EQ(readFile(outside.file("victim")), "v");
}

}  // namespace
}  // namespace kq
