/*
 * Checks how a machine's identity is read and turned into key material, from raw firmware bytes up
 * to the live system. The firmware tests build blocks by hand for the UUID parser and for the
 * size-then-data table read. The probe tests run HardwareIdProbe over a scripted platform, whose
 * queued outcomes show when a reading is kept or repeated. The candidate tests pin the order and
 * labels of the host and home variants. The last two tests go through createNative() to the real
 * Linux machine, one of them also from a forked child with other rights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/device/identity/machine_identity_inputs.h"
#include "client/device/identity/smbios_uuid.h"

namespace kq {
namespace {

using Block = std::vector<std::uint8_t>;

// A raw firmware block: header, then the given structures, then the end-of-table structure.
Block smbiosBlock(std::uint8_t major, std::uint8_t minor, const std::vector<Block>& structures) {
  // The version sits at offsets 1 and 2, and the structures begin at offset 8. The remaining
  // header bytes stay zero in all cases.
  Block b{0, major, minor, 0, 0, 0, 0, 0};
  for (const auto& s : structures) b.insert(b.end(), s.begin(), s.end());
  for (std::uint8_t x : {127, 4, 0, 0, 0, 0}) b.push_back(x);
  return b;
}

// Builds a type 1 structure whose UUID begins at offset 8, so its 16 bytes end at offset 23.
// length is written as declared and zeros pad the body up to it; a smaller length would not cut
// the UUID short.
Block systemStructure(std::uint8_t length, const Block& uuid) {
  Block s{1, length, 0, 0, 1, 2, 3, 4};
  s.insert(s.end(), uuid.begin(), uuid.end());
  while (s.size() < length) s.push_back(0);
  // Two zero bytes stand for an empty string set and end the structure.
  s.push_back(0);
  s.push_back(0);
  return s;
}

// The bytes all differ, so the expected text shows their order: 00 11 22 33 becomes 33221100, 44
// 55 becomes 5544, 66 77 becomes 7766, and the last eight keep their order.
const Block kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(SmbiosUuidTest, FindsTheSystemUuid) {
  const Block biosInfo{0, 5, 0, 0, 1, 'A', 'B', 0, 'C', 0, 0};  // a structure with two strings
  struct Case { const char* name; Block block; std::optional<std::string> uuid; };
  // The limits lie close together: a declared length of 24 is refused and 25 is accepted. In the
  // last case the structure claims 40 bytes while only 6 follow the header, so the parser has to
  // stop instead of reading on.
  const Case cases[] = {
      {"11 bytes", Block(11, 0), std::nullopt},
      {"no structures", Block{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"type 1 too short", smbiosBlock(3, 0, {systemStructure(24, kUuid)}), std::nullopt},
      {"type 1", smbiosBlock(3, 0, {systemStructure(25, kUuid)}), "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"after strings", smbiosBlock(3, 0, {biosInfo, systemStructure(27, kUuid)}), "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"pre-2.6 still swapped", smbiosBlock(2, 4, {systemStructure(25, kUuid)}), "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"all FF", smbiosBlock(3, 0, {systemStructure(25, Block(16, 0xFF))}), std::nullopt},
      {"all zero", smbiosBlock(3, 0, {systemStructure(25, Block(16, 0x00))}), std::nullopt},
      {"runs past the end", Block{0, 3, 0, 0, 0, 0, 0, 0, 1, 40, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSmbiosUuid(c.block.data(), c.block.size()), c.uuid) << c.name;
}

TEST(SmbiosUuidTest, FailedFirmwareCallsAreFailedReadings) {
  const Block table = smbiosBlock(3, 0, {systemStructure(25, kUuid)});
  const Block noUuid = smbiosBlock(3, 0, {});
  struct Case {
    const char* name;
    std::uint32_t sizeAnswer;  // what the size query answers
    const Block* data;         // copied by the second call; none: the second call fails
    HardwareIdStatus state;
    const char* reason;
  };
  // A call that fails gives "failed", while a table that loads without a usable UUID gives
  // "absent". The probe treats the two differently, so they must not be merged.
  const Case cases[] = {
      {"size query fails", 0, &table, HardwareIdStatus::failed, "smbios_load"},
      {"data call fails", std::uint32_t(table.size()), nullptr, HardwareIdStatus::failed, "smbios_load"},
      {"no usable uuid", std::uint32_t(noUuid.size()), &noUuid, HardwareIdStatus::absent, "smbios_none"},
      {"uuid", std::uint32_t(table.size()), &table, HardwareIdStatus::ok, "smbios_ok"},
  };
  for (const auto& c : cases) {
    // Plays the firmware call in its two steps: a null buffer asks for the size, a real one
    // receives the data. Zero means failure in either step, also when the buffer is too small.
    const auto outcome = readSmbiosTable([&](std::uint8_t* buffer, std::uint32_t size) -> std::uint32_t {
      if (!buffer) return c.sizeAnswer;
      if (!c.data || size < c.data->size()) return 0;
      std::copy(c.data->begin(), c.data->end(), buffer);
      return std::uint32_t(c.data->size());
    });
    EXPECT_EQ(outcome.state, c.state) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
  }
}

TEST(MachineIdentityTest, HomeAndKeyMaterialParts) {
  EXPECT_EQ(homeFromEnvironment(nullptr, "/home/a"), "/home/a");
  EXPECT_EQ(homeFromEnvironment("", "/home/a"), std::nullopt);  // set but empty: no fall-through
  EXPECT_EQ(homeFromEnvironment("C:\\Users\\a", "/home/a"), "C:\\Users\\a");
  EXPECT_EQ(homeFromEnvironment(nullptr, nullptr), std::nullopt);

  const MachineIdentity full{"U", "PC", "linux", "Debian Build 6.1", "/home/a"};
  using Parts = std::vector<std::string>;
  // The OS version is left out unless asked for, and then stands before the home directory. The
  // order of the parts matters as much as their content.
  EXPECT_EQ(keyMaterialParts(full), (Parts{"U", "PC", "linux", "/home/a"}));
  EXPECT_EQ(keyMaterialParts(full, {.withOsVersion = true}), (Parts{"U", "PC", "linux", "Debian Build 6.1", "/home/a"}));
  EXPECT_EQ(keyMaterialParts(full, {.dropUdid = true}), (Parts{"PC", "linux", "/home/a"}));
  EXPECT_EQ(keyMaterialParts(full, {.dropHome = true, .dropHost = true}), (Parts{"U", "linux"}));
  // Fields without a value add no part at all, so only the platform name remains.
  EXPECT_EQ(keyMaterialParts({std::nullopt, std::nullopt, "linux", std::nullopt, std::nullopt}), (Parts{"linux"}));
}

// A platform with fixed answers, except that firmware readings come from a queue the test fills.
// It lets a test choose what each successive probe sees.
class ScriptedPlatform : public DeviceIdentityPlatform {
 public:
  std::string platformName() const override { return "linux"; }
  std::optional<std::string> hostName() const override { return "host"; }
  std::optional<std::string> homeDirectory() const override { return "/home/a"; }
  std::optional<std::string> osVersion() const override { return std::nullopt; }
  std::optional<std::string> productName() const override { return std::nullopt; }
  std::optional<std::string> computerName() const override { return std::nullopt; }
  std::string machineId() const override { return {}; }
  HardwareIdOutcome readSmbiosOutcome() const override {
    // readings must hold at least one outcome, as front() of an empty deque is undefined. The last
    // outcome is not removed and answers all further calls.
    HardwareIdOutcome next = readings.front();
    if (readings.size() > 1) readings.pop_front();
    return next;
  }
  bool readsFirmwareId() const override { return true; }
  std::optional<CanonicalHardwareId> canonicalHardwareId() const override { return canonical; }
  std::optional<std::string> etcHostname() const override { return std::nullopt; }
  // Mutable because the const read takes outcomes off the queue.
  mutable std::deque<HardwareIdOutcome> readings;
  std::optional<CanonicalHardwareId> canonical;
};

const HardwareIdOutcome kOk{HardwareIdStatus::ok, "UUID-1", "smbios_ok"};
const HardwareIdOutcome kAbsent{HardwareIdStatus::absent, {}, "smbios_none"};
const HardwareIdOutcome kFailed{HardwareIdStatus::failed, {}, "smbios_load"};

TEST(HardwareIdProbeTest, KeepsTheBestResult) {
  struct Step { bool retry; HardwareIdStatus expected; };
  struct Case { const char* name; std::deque<HardwareIdOutcome> readings; std::vector<Step> steps; std::int64_t probes; };
  // Each case lists the outcomes to read, the probe calls with their expected state, and the
  // number of real readings. In "absent is not replaced by failed" the retry does read again,
  // giving 2, but the kept absent result is returned. In "ok is final" even a retry reads nothing,
  // so the count stays 1.
  const Case cases[] = {
      {"absent is kept without retry", {kAbsent, kOk}, {{false, HardwareIdStatus::absent}, {false, HardwareIdStatus::absent}}, 1},
      {"retry after absent takes ok", {kAbsent, kOk}, {{false, HardwareIdStatus::absent}, {true, HardwareIdStatus::ok}}, 2},
      {"absent is not replaced by failed", {kAbsent, kFailed}, {{false, HardwareIdStatus::absent}, {true, HardwareIdStatus::absent}}, 2},
      {"failed is replaced", {kFailed, kAbsent}, {{false, HardwareIdStatus::failed}, {true, HardwareIdStatus::absent}}, 2},
      {"failed is not kept", {kFailed, kOk}, {{false, HardwareIdStatus::failed}, {false, HardwareIdStatus::ok}}, 2},
      {"ok is final", {kOk, kFailed}, {{false, HardwareIdStatus::ok}, {true, HardwareIdStatus::ok}}, 1},
  };
  for (const auto& c : cases) {
    ScriptedPlatform platform;
    platform.readings = c.readings;
    HardwareIdProbe probe(platform);
    for (const auto& step : c.steps) EXPECT_EQ(probe.probe(step.retry).state, step.expected) << c.name;
    // The count tells a reused result from a second reading that happened to give the same state.
    EXPECT_EQ(probe.probeCount(), c.probes) << c.name;
  }
  ScriptedPlatform platform;
  platform.readings = {kOk};
  HardwareIdProbe probe(platform);
  const auto result = probe.probe();
  EXPECT_EQ(result.value, "UUID-1");
  EXPECT_EQ(result.detail, "smbios_ok");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(result.probeText().rfind("smbios:ok:", 0), 0u);
}

TEST(HardwareIdProbeTest, AttachesTheCanonicalIdToAnOkReadingOnly) {
  for (const HardwareIdOutcome& reading : {kOk, kAbsent}) {
    ScriptedPlatform platform;
    platform.readings = {reading};
    // Set for both readings, so the absent case shows that the probe withholds the id and not that
    // the platform had none.
    platform.canonical = CanonicalHardwareId{"linux_machine_id", "0123abcd"};
    HardwareIdProbe probe(platform);
    const auto result = probe.probe();
    EXPECT_EQ(result.hasCanonicalId(), result.ok()) << result.detail;
    EXPECT_EQ(result.kind, result.ok() ? std::optional<std::string>("linux_machine_id") : std::nullopt);
    EXPECT_EQ(result.canonicalValue, result.ok() ? std::optional<std::string>("0123abcd") : std::nullopt);
  }
}

TEST(MachineIdentityInputsTest, CandidateListsInTheirOrder) {
  using Parts = std::vector<std::string>;
  // Writes each candidate as label=part,part so that a whole list compares at once. An empty first
  // part would leave no trace in the joined text, which is why the case without a hardware id
  // compares the parts themselves.
  const auto described = [](const std::vector<MachineIdentityCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      std::string joined;
      for (const auto& part : c.partsWith("linux")) joined += (joined.empty() ? "" : ",") + part;
      out.push_back(c.label + "=" + joined);
    }
    return out;
  };
  // The name from /etc/hostname differs from the live one, so both candidates built on it appear.
  const MachineIdentityInputs renamed{"U", "PC", "/home/a", "oldpc"};
  EXPECT_EQ(described(renamed.etcHostnameCandidates()),
            (Parts{"live=U,PC,linux,/home/a", "etc_hostname=U,oldpc,linux,/home/a", "none_live=PC,linux,/home/a",
                   "localhost=U,localhost,linux,/home/a", "localhost_localdomain=U,localhost.localdomain,linux,/home/a",
                   "none_etc_hostname=oldpc,linux,/home/a", "no_home=U,PC,linux", "no_host=U,linux,/home/a"}));
  EXPECT_EQ(described(renamed.secondaryCandidates()),
            (Parts{"none_localhost=localhost,linux,/home/a", "none_localhost_localdomain=localhost.localdomain,linux,/home/a",
                   "none_no_host=linux,/home/a", "none_no_home=PC,linux", "no_host_no_home=U,linux"}));
  // Without an /etc/hostname name its two candidates drop out. Without a home directory "no_home"
  // stays in the list, although its parts equal those of "live".
  const MachineIdentityInputs plain{"U", "PC", std::nullopt, std::nullopt};
  EXPECT_EQ(described(plain.etcHostnameCandidates()),
            (Parts{"live=U,PC,linux", "none_live=PC,linux", "localhost=U,localhost,linux",
                   "localhost_localdomain=U,localhost.localdomain,linux", "no_home=U,PC,linux", "no_host=U,linux"}));
  // Without a hardware id the candidates that carry one start with an empty part.
  const MachineIdentityInputs noUdid{"", "PC", "/home/a", std::nullopt};
  EXPECT_EQ(noUdid.etcHostnameCandidates().front().partsWith("linux"), (Parts{"", "PC", "linux", "/home/a"}));
  // Index 2 is "none_live", which carries no hardware id; withUdid() puts the given one in front
  // of its parts.
  EXPECT_EQ(renamed.etcHostnameCandidates()[2].withUdid("V").partsWith("linux"), (Parts{"V", "PC", "linux", "/home/a"}));
}

TEST(MachineIdentityInputsTest, PinnedHostAndHomeClass) {
  struct Pin {
    std::optional<std::string> etc;
    const char* label;
    std::optional<std::string> host;
  };
  // The /etc/hostname name is pinned only when it is present, not empty and different from the
  // live name; otherwise the live name is used.
  const Pin pins[] = {{std::nullopt, "live", "PC"}, {"PC", "live", "PC"}, {"oldpc", "etc_hostname", "oldpc"}, {"", "live", "PC"}};
  for (const Pin& pin : pins) {
    const MachineIdentityInputs inputs{"U", "PC", "/home/a", pin.etc};
    EXPECT_EQ(inputs.pinnedHost(), std::make_pair(std::string(pin.label), pin.host)) << pin.etc.value_or("-");
  }
  // A user's directory directly under /home, /Users or C:\Users counts as standard, with or
  // without a closing separator. A deeper path, or /home/ with no user in it, is "other", and an
  // empty text counts as none.
  const std::pair<std::optional<std::string>, const char*> homes[] = {
      {std::nullopt, "none"},      {"", "none"},           {"/root", "root"},          {"/var/root", "root"},
      {"/home/bob", "users_std"},  {"/home/bob/", "users_std"}, {"/Users/bob", "users_std"},
      {"C:\\Users\\bob\\", "users_std"}, {"/home/bob/x", "other"}, {"/opt/x", "other"}, {"/home/", "other"},
  };
  for (const auto& [home, cls] : homes) EXPECT_EQ(homeClass(home), cls) << home.value_or("-");
}

TEST(LinuxDeviceIdentityTest, ReadsTheMachineWithoutFailing) {
  const auto platform = DeviceIdentityPlatform::createNative();
  EXPECT_EQ(platform->platformName(), "linux");
  EXPECT_TRUE(platform->hostName().has_value());
  EXPECT_FALSE(platform->readsFirmwareId());
  EXPECT_FALSE(platform->canonicalHardwareId());
  const HardwareIdOutcome smbios = platform->readSmbiosOutcome();
  EXPECT_EQ(smbios.state, HardwareIdStatus::absent);
  EXPECT_EQ(smbios.reason, "smbios_none");
  std::ifstream in("/etc/machine-id");
  std::string expected;
  // The machine id is compared only where the file yields a line, so the test also passes on
  // systems without one.
  if (std::getline(in, expected)) {
    EXPECT_EQ(platform->machineId(), expected);
  }
}

// The probe's reading and the key material parts of this machine, as this process sees them.
std::string keyBasis() {
  const auto platform = DeviceIdentityPlatform::createNative();
  HardwareIdProbe probe(*platform);
  const HardwareIdProbeResult result = probe.probe();
  // The OS version is passed as none, so it cannot enter the basis.
  const MachineIdentity identity{result.value, platform->hostName(), platform->platformName(), std::nullopt,
                                 platform->homeDirectory()};
  std::string basis = result.detail;
  for (const auto& part : keyMaterialParts(identity)) basis += "|" + part;
  return basis;
}

// A run with root rights (sudo -E keeps the profile) must key the store as a normal run does. The
// comparison runs where the test has root rights to drop; elsewhere only the reading is checked.
TEST(LinuxDeviceIdentityTest, RootAndNormalUserShareTheKeyBasis) {
  const std::string mine = keyBasis();
  EXPECT_TRUE(mine.starts_with("smbios_none|")) << mine;
  if (geteuid() != 0) return;
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    // The group is changed first, since a process that has given up its root user may no longer
    // change its group. Exit code 2 marks a failure here, 3 an incomplete write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string theirs = keyBasis();
    // _exit() ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process.
    _exit(write(channel[1], theirs.data(), theirs.size()) == ssize_t(theirs.size()) ? 0 : 3);
  }
  // The parent has to close its own write end, or the read loop would never see the end of the
  // data.
  close(channel[1]);
  std::string theirs;
  char buffer[256];
  // Reads until the child closes its end, and does so before waitpid(), so the child cannot hang
  // on a full pipe.
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, std::size_t(n));
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked before the comparison, so a child that could not change its user is reported as that
  // and not as a differing basis.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(theirs, mine);
}

}  // namespace
}  // namespace kq
