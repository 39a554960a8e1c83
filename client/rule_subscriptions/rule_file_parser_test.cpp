// The rule file parser: what each kind of line adds to the account, the limits, and which inputs
// leave the calling thread.
#include "client/rule_subscriptions/rule_file_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Lines that name no action of their own come out as proxy unless a test passes another default,
// so a proxy in an expectation may be the default and not something read from the text.
RuleFileImportResult parse(std::string_view text, RuleEntryAction action = RuleEntryAction::proxy) {
  return parseRuleFileText(text, action);
}

// Turns a refusal into its message, so a test can compare it as plain text. Only FormatException
// is caught: any other exception type escapes to the test framework and fails the test. "no
// failure" marks a call that returned normally.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FormatException& e) {
    return e.message();
  }
  return "no failure";
}

// Runs the work inline and records the thread name it was asked for, so `names` tells which inputs
// would have left the calling thread. An empty list means the parse was done in place.
class RecordingParseRunner final : public RuleWorkRunner {
 public:
  std::vector<std::string> names;
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    names.push_back(std::move(threadName));
    // The work ends before the coroutine returns, so whoever awaits run finds the result already
    // filled in.
    work();
    co_return;
  }
};

TEST(RuleFileParser, YamlListsCommentsAndDirectives) {
  // The first header ends in \r\n and the others in \n. Both must count as headers, so the \r may
  // not stay part of the line's text.
  const RuleFileImportResult r = parse(
      "payload:\r\nrules:\n  - 'DOMAIN,example.com,DIRECT'\n# c\n; c\n// c\n\n"
      "MATCH,PROXY\nMATCH,PROXY\nMATCH,PROXY\nMATCH,PROXY\nMATCH,PROXY\nMATCH,PROXY\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].host(), "full:example.com");
  EXPECT_EQ(r.entries[0].action(), RuleEntryAction::direct);
  // Two headers, three comments, one blank, six directives and the empty last piece.
  EXPECT_EQ(r.skippedLines, 2 + 3 + 1 + 6 + 1);
  // The samples stop at five, although all six directive lines are in the count above.
  EXPECT_EQ(r.skippedDirectiveSamples.size(), 5u);
  EXPECT_THAT(r.rejectedLines, IsEmpty());

  // Inside a single-quoted YAML scalar two quotes stand for one, so the host must hold it's and
  // the closing quote must not end up in the action.
  const RuleFileImportResult quoted = parse("- 'DOMAIN-KEYWORD,it''s,REJECT'");
  ASSERT_EQ(quoted.entries.size(), 1u);
  EXPECT_THAT(quoted.entries[0].host(), testing::HasSubstr("it's"));
  EXPECT_EQ(quoted.entries[0].action(), RuleEntryAction::block);
  // Each undone line keeps its own words, though later lines are read before its key is looked up.
  const RuleFileImportResult run = parse(
      "- 'DOMAIN,a''b.lan,DIRECT'\n- 'DOMAIN,c''d.lan,DIRECT'\n- 'DOMAIN,a''b.lan,REJECT'\n"
      "- 'DOMAIN,c''d.lan,REJECT'\n- 'DOMAIN,e''f.lan,DIRECT'\n- 'DOMAIN,g''h.lan,DIRECT'\n");
  EXPECT_EQ(run.entries.size(), 4u);
  // Lines three and four repeat the keys of lines one and two with another action, so six lines
  // leave four entries. The account shows the lines with the list dash and the quoting undone.
  EXPECT_THAT(run.conflictingLines, ElementsAre("DOMAIN,a'b.lan,REJECT", "DOMAIN,c'd.lan,REJECT"));
}

TEST(RuleFileParser, ActionsDuplicatesAndConflicts) {
  const RuleFileImportResult r = parse(
      "DOMAIN-SUFFIX,a.lan,REJECT,no-resolve\nDOMAIN-SUFFIX,a.lan,REJECT\nDOMAIN-SUFFIX,a.lan,PROXY\n"
      "IP-CIDR,10.0.0.0/8,no-resolve\nDOMAIN-SUFFIX,A.LAN,REJECT");
  // Five lines give two entries: the second and fifth repeat the first (no-resolve and letter case
  // make no difference), the third has its key with another action, and the fourth is the address
  // range.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].action(), RuleEntryAction::block);
  EXPECT_EQ(r.entries[1].action(), RuleEntryAction::proxy);  // the default
  EXPECT_EQ(r.duplicateLines, 2);
  EXPECT_THAT(r.conflictingLines, ElementsAre("DOMAIN-SUFFIX,a.lan,PROXY"));
  // The same line under another default: no-resolve is not taken for an action, so the caller's
  // default decides.
  EXPECT_EQ(parseRuleFileText("IP-CIDR,10.0.0.0/8,no-resolve", RuleEntryAction::direct).entries[0].action(),
            RuleEntryAction::direct);
}

TEST(RuleFileParser, LocalOnlyFoldsAndClipping) {
  std::string text;
  // Each label has 64 characters, one more than DNS allows. The letters a to f make six different
  // hosts, which stay as entries but are kept out of the upload.
  for (int i = 0; i < 6; ++i) text += "domain:" + std::string(64, 'a' + i) + ".lan\n";
  // Two identity keys, one panel form: the panel keeps the first.
  text += "full:b.lan\nDOMAIN,b.lan.,REJECT\nfull:c.lan\nfull:c.lan.\n";
  const RuleFileImportResult r = parse(text);
  // Six long hosts and four short ones: b.lan and c.lan each appear with and without the trailing
  // dot, and the dot makes a separate identity key.
  EXPECT_EQ(r.entries.size(), 10u);
  EXPECT_EQ(r.uploadable.size(), 2u);
  // Both dotted lines fold into the one before them, but only the b.lan pair differs in action, so
  // one conflict is told for two folds.
  EXPECT_EQ(r.serverFoldedCount, 2);
  EXPECT_THAT(r.serverFoldedConflicts,
              ElementsAre("DOMAIN,b.lan.,REJECT（云端会与 \"full:b.lan\" 合并为同一条，动作以先出现的 RuleEntryAction.proxy 为准）"));
  EXPECT_EQ(r.localOnlyCount, 6);
  // The samples are cut at five while the count and the rejected lines go on to six.
  EXPECT_EQ(r.localOnlySamples.size(), 5u);
  EXPECT_EQ(r.serverRejectedLines.size(), 6u);
  for (const std::uint32_t at : r.uploadable) EXPECT_EQ(r.entries.host(at).find(std::string(64, 'a')), std::string::npos);

  // 1 + 150 + 10 = 161 characters, one over the longest line shown whole. It is cut to 157 and
  // three dots, 160 again, while the line of exactly 160 stays untouched.
  const std::string line161 = "x" + std::string(150, 'y') + "!!!!!!!!!!";
  const std::string line160 = line161.substr(0, 160);
  const RuleFileImportResult clip = parse(line161 + "\n" + line160);
  ASSERT_EQ(clip.rejectedLines.size(), 2u);
  EXPECT_EQ(clip.rejectedLines[0], line161.substr(0, 157) + "...");
  EXPECT_EQ(clip.rejectedLines[1], line160);
}

// A text seen first in one role and later in the other: a panel form that is a later line's key, a
// key that is a later line's panel form, each read back from where it was first kept.
TEST(RuleFileParser, KeysAndPanelFormsMet) {
  // Line one keeps the dotted key, whose panel form is the key of line two. Line two is therefore
  // a new entry but a fold for the panel. Lines three and four meet those two keys again with
  // REJECT, which gives two conflicts and no new entry.
  const RuleFileImportResult panelFirst = parse("full:c.lan.\nfull:c.lan\nDOMAIN,C.LAN.,REJECT\nDOMAIN,c.lan,REJECT");
  ASSERT_EQ(panelFirst.entries.size(), 2u);
  EXPECT_EQ(panelFirst.entries.host(0), "full:c.lan.");
  EXPECT_EQ(panelFirst.entries.host(1), "full:c.lan");
  EXPECT_THAT(panelFirst.uploadable, ElementsAre(0u));
  EXPECT_EQ(panelFirst.serverFoldedCount, 1);
  EXPECT_EQ(panelFirst.conflictingLines.size(), 2u);

  // Three identity keys share one panel form, so only position 0 is uploadable and two are folded.
  // The second differs in action and is the one conflict; the third takes the default proxy like
  // the first.
  const RuleFileImportResult keyFirst = parse("domain:x.lan\nDOMAIN-SUFFIX,X.lan.,DIRECT\ndomain:*.x.lan");
  ASSERT_EQ(keyFirst.entries.size(), 3u);
  EXPECT_THAT(keyFirst.uploadable, ElementsAre(0u));
  EXPECT_EQ(keyFirst.serverFoldedCount, 2);
  EXPECT_EQ(keyFirst.duplicateLines, 0);
  EXPECT_EQ(keyFirst.entries.action(1), RuleEntryAction::direct);
  EXPECT_EQ(keyFirst.serverFoldedConflicts.size(), 1u);
  EXPECT_EQ(RuleFileImportResult::fromWorkerMap(keyFirst.toWorkerMap()), keyFirst);
}

TEST(RuleFileParser, EmptyImportMessages) {
  // Comments and blanks are skipped, not rejected, so the message has no examples to list.
  EXPECT_EQ(parse("# only\n\n").emptyImportMessage(), "文件中没有可导入的规则");
  const RuleFileImportResult r = parse("!!a\n!!b\n!!c\n!!d");
  ASSERT_EQ(r.rejectedLines.size(), 4u);
  // Four lines are rejected and the message names the first three.
  EXPECT_EQ(r.emptyImportMessage(), "文件中没有可导入的规则（如：!!a、!!b、!!c 等）");
  EXPECT_EQ(sampleListText({"x"}, "含本机不支持的指令，"), "（含本机不支持的指令，如：x）");
}

TEST(RuleFileParser, LimitsAndWorkers) {
  // Exactly 5 MiB of comment lines is read; one byte more is refused before any parse.
  std::string big(kRuleFileMaxBytes, '\n');
  // One # and 5,242,879 newlines split into 5,242,880 pieces, counting the empty last one. Every
  // piece is skipped, so the skipped count equals the byte count.
  big[0] = '#';
  RecordingParseRunner runner;
  EXPECT_EQ(test::waitFor(parseRuleFileBytes(runner, big, RuleEntryAction::proxy)).skippedLines,
            static_cast<std::int64_t>(kRuleFileMaxBytes));
  EXPECT_THAT(runner.names, ElementsAre("rule-file-decode-parse"));
  EXPECT_EQ(failure([&] { test::waitFor(parseRuleFileBytes(runner, big + "\n", RuleEntryAction::proxy)); }),
            "Rule file exceeds the 5 MiB local limit");

  // The host line takes 6 bytes, so the text is exactly 131,072 bytes long, the largest size still
  // parsed in place.
  std::string inlineSized = "a.lan\n" + std::string(kRuleFileInlineLimit - 6, '\n');
  runner.names.clear();
  const RuleFileImportResult inlined = test::waitFor(parseRuleFileBytes(runner, inlineSized, RuleEntryAction::proxy));
  EXPECT_THAT(runner.names, IsEmpty());
  const RuleFileImportResult moved = test::waitFor(parseRuleFileBytes(runner, inlineSized + "\n", RuleEntryAction::proxy));
  EXPECT_THAT(runner.names, ElementsAre("rule-file-decode-parse"));
  EXPECT_EQ(moved.entries, inlined.entries);
  // The added newline makes one more empty piece and changes nothing else, so both routes must
  // agree on the entries.
  EXPECT_EQ(moved.skippedLines, inlined.skippedLines + 1);
  runner.names.clear();
  // The text is ASCII, so its UTF-16 length equals its byte length and the same 131,073 crosses
  // this limit too.
  test::waitFor(parseRuleFileContent(runner, inlineSized + "\n", RuleEntryAction::proxy));
  EXPECT_THAT(runner.names, ElementsAre("rule-file-parse"));

  // \xC3 opens a two-byte sequence and ( cannot continue it. The test asks for a refusal without
  // fixing its wording.
  EXPECT_NE(failure([&] { test::waitFor(parseRuleFileBytes(runner, "a.lan\n\xC3(", RuleEntryAction::proxy)); }),
            "no failure");

  std::string many;
  // The number in each host keeps the keys distinct; repeated hosts would fold and never reach the
  // entry limit.
  for (std::size_t i = 0; i < kRuleFileMaxEntries; ++i) many += "h" + std::to_string(i) + ".lan\n";
  EXPECT_EQ(parse(many).entries.size(), kRuleFileMaxEntries);
  EXPECT_EQ(failure([&] { parse(many + "one-more.lan"); }), "Rule file exceeds the 200,000 entry limit");
}

TEST(RuleFileParser, WorkerMapRoundTripAndRefusals) {
  const RuleFileImportResult r = parse("a.lan\nDOMAIN,b.lan,DIRECT\n!!bad");
  EXPECT_EQ(RuleFileImportResult::fromWorkerMap(r.toWorkerMap()), r);
  auto map = r.toWorkerMap();
  map["entries"] = "x";
  EXPECT_EQ(failure([&] { RuleFileImportResult::fromWorkerMap(map); }), "Invalid rule file worker entries");
  // Uploadable entries name entries of the file, in its order.
  const RuleFileImportResult two = parse("a.lan\nb.lan");
  // Three lists that do not match the entries: a host the file lacks, a right host with the wrong
  // action, and both right entries in reverse order.
  for (const auto& uploadable : {nlohmann::ordered_json::array({{{"host", "domain:c.lan"}, {"action", "proxy"}}}),
                                 nlohmann::ordered_json::array({{{"host", "domain:a.lan"}, {"action", "block"}}}),
                                 nlohmann::ordered_json::array({{{"host", "domain:b.lan"}, {"action", "proxy"}},
                                                                {{"host", "domain:a.lan"}, {"action", "proxy"}}})}) {
    map = two.toWorkerMap();
    map["uploadable_entries"] = uploadable;
    EXPECT_EQ(failure([&] { RuleFileImportResult::fromWorkerMap(map); }), "Invalid rule file worker entries") << uploadable;
  }
  map = r.toWorkerMap();
  // A number in a list of texts is refused, not turned into text.
  map["rejected_lines"] = nlohmann::ordered_json::array({1});
  EXPECT_EQ(failure([&] { RuleFileImportResult::fromWorkerMap(map); }), "Invalid rule file worker strings");
  map = r.toWorkerMap();
  // A missing counter must not be read back as 0.
  map.erase("skipped_lines");
  EXPECT_NE(failure([&] { RuleFileImportResult::fromWorkerMap(map); }), "no failure");
}

}  // namespace
}  // namespace kq
