// The readers of the port owner tools' output, over real-looking and broken samples.
#include "client/connection/port_tool_output.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(PortToolOutputTest, LsofGivesTheFirstProcessWithACommandName) {
  struct Case {
    const char* output;
    std::optional<LsofOwner> expected;
  };
  const Case cases[] = {
      {"p21721\ncpython3\n", LsofOwner{21721, "python3"}},
      {"p10\r\ncnginx: worker\r\nf6\n", LsofOwner{10, "nginx: worker"}},
      {"p1\nc\np2\ncv2ray\n", LsofOwner{2, "v2ray"}},      // an empty name is no name
      {"cstray\np7\ncxray\n", LsofOwner{7, "xray"}},       // a name before any process is ignored
      {"p12\np13\nccore\n", LsofOwner{13, "core"}},        // the latest process gets the name
      {"pabc\ncbad\n", std::nullopt},                      // no process id
      {"p-5\ncneg\n", std::nullopt},
      {"p0\nczero\n", std::nullopt},
      {"p99999999999\ncbig\n", std::nullopt},
      {"px\ncskip\np4\ncok", LsofOwner{4, "ok"}},        // no trailing line break
      {"p5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLsofOwners(c.output), c.expected) << c.output;
}

TEST(PortToolOutputTest, PsGivesOneTrimmedLine) {
  EXPECT_EQ(parsePsExecutablePath("/Applications/Bramo.app/Contents/MacOS/bramo\n"),
            "/Applications/Bramo.app/Contents/MacOS/bramo");
  EXPECT_EQ(parsePsExecutablePath("  bramo  "), "bramo");
  EXPECT_EQ(parsePsExecutablePath(" \n "), std::nullopt);
  EXPECT_EQ(parsePsExecutablePath("a\nb"), std::nullopt);
}

TEST(PortToolOutputTest, NetstatGivesTheListenerOfThePort) {
  const char* tcp =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1024\r\n"
      "  TCP    127.0.0.1:21080        127.0.0.1:50000        ESTABLISHED     777\r\n"
      "  TCP    127.0.0.1:21080        0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:21081             [::]:0                 LISTENING       5151\r\n";
  const char* udp =
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  UDP    0.0.0.0:5353           *:*                                    2000\r\n"
      "  udp    127.0.0.1:21080        *:*                                    3030\r\n";
  struct Case {
    const char* output;
    int port;
    bool udp;
    std::optional<int> pid;
  };
  const Case cases[] = {
      {tcp, 21080, false, 4242},  // the established connection is not the listener
      {tcp, 21081, false, 5151},
      {tcp, 135, false, 1024},
      {tcp, 2108, false, std::nullopt},
      {tcp, 21080, true, std::nullopt},
      {udp, 21080, true, 3030},
      {udp, 5353, true, 2000},
      {udp, 5353, false, std::nullopt},
      {"TCP 127.0.0.1:9 0.0.0.0:0 LISTENING 0\nTCP 127.0.0.1:9 0.0.0.0:0 LISTENING 12\n", 9, false, 12},
      {"TCP 127.0.0.1:9 0.0.0.0:0 LISTENING x\n", 9, false, std::nullopt},
      {"TCP 127.0.0.1:9 *:* 8\n", 9, false, 8},
      {"TCP 127.0.0.1:9 0.0.0.0:0\n", 9, false, std::nullopt},  // too few fields
      {"TCP nocolon 0.0.0.0:0 LISTENING 3\n", 9, false, std::nullopt},
      {"", 9, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseNetstatListeners(c.output, c.port, c.udp), c.pid) << c.port << " udp=" << c.udp;
}

TEST(PortToolOutputTest, TasklistGivesTheQuotedImageName) {
  EXPECT_EQ(parseTasklistImageName("\r\n\"bramo.exe\",\"4242\",\"Console\",\"1\",\"52,412 K\"\r\n"), "bramo.exe");
  EXPECT_EQ(parseTasklistImageName("INFO: No tasks are running which match the specified criteria.\r\n"),
            std::nullopt);
  EXPECT_EQ(parseTasklistImageName("\"\",\"1\""), std::nullopt);
  EXPECT_EQ(parseTasklistImageName("\"unterminated"), std::nullopt);
  EXPECT_EQ(parseTasklistImageName("\""), std::nullopt);
  EXPECT_EQ(parseTasklistImageName(""), std::nullopt);
}

TEST(PortToolOutputTest, SocketTableGivesTheUserOfTheBoundSocket) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:5258 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1001        0 1 1 0\n"
      "   1: 0100007F:5258 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 58884 1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6161 1\n";
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:5259 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   123        0 9 1\n";
  const char* udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref\n"
      " 3016: 0100007F:5258 00000000:0000 07 00000000:00000000 00:00000000 00000000    42        0 58885 2\n";
  struct Case {
    const char* table;
    int port;
    bool udp;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {tcp, 21080, false, 1000},  // the connected socket on the same port is no listener
      {tcp, 22, false, 0},
      {tcp, 21081, false, std::nullopt},
      {tcp6, 21081, false, 123},
      {udp, 21080, true, 42},
      {"header\n   0: 0100007F:5258 00000000:0000 0A x x x uid\n", 21080, false, std::nullopt},
      {"header\n   0: 0100007F:ZZZZ 00000000:0000 0A a b c 5\n", 21080, false, std::nullopt},
      {"   1: 0100007F:5258 00000000:0000 0A 0 0 0 7\n", 21080, false, std::nullopt},  // the first line is a header
      {"", 21080, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcNetSocketUid(c.table, c.port, c.udp), c.uid) << c.port;
}

TEST(PortToolOutputTest, ReadsNoFurtherThanTheBound) {
  std::string output(kMaxPortToolOutput, 'x');
  output += "\np5\ncbeyond\n";
  EXPECT_EQ(parseLsofOwners(output), std::nullopt);
}

}  // namespace
}  // namespace kq
