// The data directory mirror over real files: which files go in, the unchanged-skip path, repair
// of a damaged target, a copy that fails verification, and the folder choices.
#include "client/core/core_path_resolver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "client/core/file_digest.h"
#include "client/core/shipped_geosite_digest.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists one level, with folders and temporary files included, so leftovers of a copy show up in
// the comparisons.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Neither shipped nor support exists at first: tests write the files they need, and the mirror
// creates the target. The resolver comes last because its callbacks use the members above it.
struct Mirror {
  test::TempDir temp;
  fs::path shipped = temp.path() / "shipped";
  fs::path support = temp.path() / "support";
  fs::path target = support / "dravi-rt";
  std::vector<std::string> lines;
  CorePathResolver resolver{[this] { return support; }, [this](std::string_view line) { lines.emplace_back(line); }};

  fs::path run() { return test::waitFor(resolver.mirrorDataDir(shipped)); }
};

TEST(CorePathResolverTest, MirrorsDataFilesOnlyThenSkipsWhatMatches) {
  // The recorded digest is shared by the whole process, so a value from another test could
  // otherwise satisfy the check.
  resetShippedGeositeSha256ForTesting();
  Mirror m;
  // The next three names carry a mirrored suffix but are excluded by name. Further down, notes.txt
  // and GEO.DAT fail the case-sensitive suffix test, and inner.dat lies in a subfolder that is not
  // entered.
  write(m.shipped / "zuvavoroz.dll", "core");
  write(m.shipped / "libzuvavoroz.so", "core");
  write(m.shipped / "zedarizazoze_helper.so", "helper");
  write(m.shipped / "geosite.dat", "site data");
  write(m.shipped / "rs.bin", "rule snapshot");
  write(m.shipped / "notes.txt", "text");
  write(m.shipped / "GEO.DAT", "upper case suffix");
  write(m.shipped / "sub" / "inner.dat", "not visited");
  // A link to a regular file counts as a file and is copied under the link's own name; one that
  // leads nowhere is passed over.
  fs::create_symlink(m.shipped / "geosite.dat", m.shipped / "linked.dat");
  fs::create_symlink(m.shipped / "removed.dat", m.shipped / "dangling.dat");

  EXPECT_EQ(m.run(), m.target);
  EXPECT_EQ(names(m.target), (std::set<std::string>{"geosite.dat", "rs.bin", "linked.dat"}));
  EXPECT_EQ(read(m.target / "rs.bin"), "rule snapshot");
  EXPECT_EQ(m.lines.back(), "[CorePathResolver] Data mirror \xE2\x86\x92 " + m.target.string() +
                                ": copied=3, skipped=0 (content-matched)");
  EXPECT_EQ(shippedGeositeSha256(), sha256Hex("rule snapshot"));

  // A second start with unchanged files copies nothing; the digest comes from the match.
  resetShippedGeositeSha256ForTesting();
  // A repeated copy would rename a freshly written file over the target and so change this time.
  auto before = fs::last_write_time(m.target / "geosite.dat");
  m.run();
  EXPECT_EQ(m.lines.back(), "[CorePathResolver] Data mirror \xE2\x86\x92 " + m.target.string() +
                                ": copied=0, skipped=3 (content-matched)");
  EXPECT_EQ(fs::last_write_time(m.target / "geosite.dat"), before);
  EXPECT_EQ(shippedGeositeSha256(), sha256Hex("rule snapshot"));
}

// "good data" and the nine X's have the same length, so only the hash tells them apart; the other
// two rows already differ in size.
TEST(CorePathResolverTest, RepairsTargetsThatDifferAndLeavesStrayFiles) {
  const struct {
    const char* name;
    const char* damaged;  // what the target holds before the mirror
  } rows[] = {
      {"same-size.dat", "XXXXXXXXX"},  // same length, other bytes
      {"shorter.dat", "abc"},
      {"empty.bin", ""},
  };
  Mirror m;
  for (const auto& row : rows) {
    write(m.shipped / row.name, "good data");
    write(m.target / row.name, row.damaged);
  }
  // The mirror walks the shipped folder, so a file found only in the target is never looked at.
  write(m.target / "orphan.dat", "left alone");
  m.run();
  for (const auto& row : rows) EXPECT_EQ(read(m.target / row.name), "good data") << row.name;
  EXPECT_EQ(read(m.target / "orphan.dat"), "left alone");
  EXPECT_EQ(m.lines.back(), "[CorePathResolver] Data mirror \xE2\x86\x92 " + m.target.string() +
                                ": copied=3, skipped=0 (content-matched)");
  EXPECT_EQ(names(m.target).size(), 4u);  // no temporary copies left behind
}

TEST(CorePathResolverTest, ACopyThatFailsVerificationNeverReplacesTheTarget) {
  Mirror m;
  write(m.shipped / "geoip.dat", "fresh data");
  write(m.target / "geoip.dat", "old");
  // One extra byte makes the copy 11 bytes against the source's 10, so verification fails before
  // the rename.
  detail::setMirrorCopyHookForTesting([](const fs::path& temp) { std::ofstream(temp, std::ios::app) << "!"; });
  try {
    m.run();
    ADD_FAILURE() << "the mirror succeeded";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "copy of " + (m.shipped / "geoip.dat").string() + " failed size/SHA-256 verification");
  }
  // The hook is shared by the whole process and must be cleared before the retry below and the
  // tests that follow.
  detail::setMirrorCopyHookForTesting(nullptr);
  EXPECT_EQ(read(m.target / "geoip.dat"), "old");
  // The temporary copy was removed on the way out of the failure.
  EXPECT_EQ(names(m.target), std::set<std::string>{"geoip.dat"});

  // The next attempt repairs it.
  m.run();
  EXPECT_EQ(read(m.target / "geoip.dat"), "fresh data");
}

TEST(CorePathResolverTest, AMissingShippedFolderFailsTheMirror) {
  Mirror m;
  try {
    m.run();
    ADD_FAILURE() << "the mirror succeeded";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "bundled data dir missing: " + m.shipped.string());
  }
  // The source is checked before the target folder is made.
  EXPECT_FALSE(fs::exists(m.target));
}

TEST(CorePathResolverTest, CopyVerifiedGivesTheDigestOfTheCopy) {
  test::TempDir temp;
  // Larger than the 64 KiB copy buffer, so the copy needs at least five reads.
  write(temp.file("source.bin"), std::string(300'000, 'x'));
  std::string digest = test::waitFor(CorePathResolver::copyVerified(temp.file("source.bin"), temp.file("copy.bin")));
  EXPECT_EQ(digest, fileSha256(temp.file("source.bin")).sha256);
  EXPECT_EQ(fileSha256(temp.file("copy.bin")).size, 300'000u);
}

// The folders are created from least to most preferred, so each new one takes over the choice. The
// first result is a path that does not exist, as the last fallback is returned unchecked.
TEST(CorePathResolverTest, ShippedFolderChoiceAndCrashFolder) {
  test::TempDir temp;
  const fs::path exe = temp.path() / "app";
  const fs::path cwd = temp.path() / "cwd";
  auto currentDir = [&] { return cwd; };
  const fs::path first = exe / "data" / "plomtar_assets" / "assets" / "bin";
  const fs::path second = exe / "data" / "dravi-rt";
  EXPECT_EQ(chooseShippedDataDir(exe, currentDir), cwd / "assets" / "bin");
  fs::create_directories(second);
  EXPECT_EQ(chooseShippedDataDir(exe, currentDir), second);
  fs::create_directories(first);
  EXPECT_EQ(chooseShippedDataDir(exe, currentDir), first);

  std::optional<fs::path> held;
  int asked = 0;
  auto support = [&] {
    ++asked;
    return temp.path() / "support";
  };
  EXPECT_EQ(coreCrashDir(held, support), temp.path() / "support" / "dravi_crash");
  EXPECT_TRUE(fs::is_directory(*held));
  EXPECT_EQ(coreCrashDir(held, support), *held);
  // The second call returned the held path without asking for the support folder again.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kq
