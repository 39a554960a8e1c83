/*
 * These tests drive the notice sanitizer, its URL helpers and the content-kind detector with
 * literal inputs and compare exact results. Most run as tables in which a row pairs a text with
 * its expected output, so a changed rule shows up as a named row. The HTML, Markdown, splicing and
 * timing tests go through one helper with a fixed host list, and the image-address table uses that
 * list directly. The last test chains sanitising and detection on a large input and bounds the
 * time of both.
 */
#include "client/support/notice_sanitizer.h"

#include <chrono>
#include <gtest/gtest.h>

namespace kq {
namespace {

// An entry also admits its subdomains, as the img.operator.test rows show. The hyphenated host is
// not a subdomain of the first, so it needs its own entry.
const NoticeImageHosts kHosts{{"operator.test", "cdn-operator.test"}};

std::string clean(const std::string& text) { return sanitizeNoticeText(text, kHosts); }

TEST(NoticeSanitizer, HtmlCases) {
  // A refused or missing link target costs the anchor its tags but keeps its text. An image with a
  // refused source becomes the placeholder, while one with no source leaves nothing. Kept
  // attributes come out double-quoted whatever quoting they had.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"<p onclick=\"steal()\">Hi</p><script>alert(1)</script>", "<p>Hi</p>"},
      {"<SCRIPT src=x>", ""},
      {"a</script >b", "ab"},
      {"<a href=\"javascript:alert(1)\">tap</a>", "tap"},
      {"<a href=\" JaVa\tScript:alert(1)\">tap</a>", "tap"},
      {"<a class='x' target=_blank href='https://operator.test/p'>go</a>",
       "<a href=\"https://operator.test/p\">go</a>"},
      {"<a href=/help>help</a>", "<a href=\"/help\">help</a>"},
      {"<a name=x>no target</a>", "no target"},
      {"<a href=\"mailto:help@operator.test\">mail</a>", "<a href=\"mailto:help@operator.test\">mail</a>"},
      {"<img src=\"http://operator.test/a.png\">", kRemovedNoticeImage},
      {"<img alt=x>", ""},
      {"<img width=2 src='https://img.operator.test/a.png' onerror='x()'/>", "<img src=\"https://img.operator.test/a.png\">"},
      {"<img src=https://evil.test/a.png>", kRemovedNoticeImage},
      {"<form action=x><iframe src=https://evil.test></iframe><input name=a></form>after", "after"},
      {"<style>body{}</style><meta http-equiv=refresh><base href=x>ok", "ok"},
      {"<div onmouseover = 'x()' ONLOAD=y>t</div>", "<div>t</div>"},
  };
  // The streamed input names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean(input), expected) << input;
}

TEST(NoticeSanitizer, MarkdownCases) {
  // A refused link shrinks to its label, so an empty label leaves an empty string. A listed host
  // does not save an image served over plain http.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[files](ftp://operator.test/x)", "files"},
      {"[site](https://operator.test/a \"title\")", "[site](https://operator.test/a \"title\")"},
      {"[x](javascript:alert(1))", "x"},
      {"[](data:text/html,hi)", ""},
      {"![pic](https://evil.test/a.png)", kRemovedNoticeImage},
      {"![pic](https://cdn-operator.test/a.png)", "![pic](https://cdn-operator.test/a.png)"},
      {"![pic](http://operator.test/a.png)", kRemovedNoticeImage},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean(input), expected) << input;
}

// Each removal may splice a new tag together from the text around it.
std::string splicedIframes(int depth) {
  std::string text = "<iframe></iframe>";
  // Removing the inner text joins "<ifr" and "ame>" into a fresh tag, so a depth of n needs n + 1
  // passes: depth 1 goes to "<iframe>" and then to nothing.
  for (int i = 0; i < depth; ++i) text = "<ifr" + text + "ame>";
  return text;
}

TEST(NoticeSanitizer, EmbeddingRemovalStopsAfterFivePasses) {
  // Depth 4 uses exactly the five passes: one for the innermost pair and four for the tags that
  // form around it.
  EXPECT_EQ(clean(splicedIframes(4)), "");
  // One level deeper than five passes reach: the last tag stays, for the views to render inert.
  EXPECT_EQ(clean(splicedIframes(5)), "<iframe>");
}

TEST(NoticeSanitizer, SchemesLinksAndImageHosts) {
  EXPECT_EQ(noticeUrlScheme(" HTTPS://a"), "https");
  // Whitespace inside the scheme is dropped before the name is read, so a line break cannot hide
  // it.
  EXPECT_EQ(noticeUrlScheme("java\nscript:x"), "javascript");
  // No scheme is reported when the colon comes first, follows a slash, or ends a name that starts
  // with a digit.
  EXPECT_EQ(noticeUrlScheme(":x"), std::nullopt);
  EXPECT_EQ(noticeUrlScheme("/path:x"), std::nullopt);
  EXPECT_EQ(noticeUrlScheme("1a:x"), std::nullopt);
  EXPECT_TRUE(isAllowedNoticeLink("relative/page"));
  EXPECT_TRUE(isAllowedNoticeLink("HTTP://operator.test"));
  EXPECT_FALSE(isAllowedNoticeLink("vbscript:x"));
  EXPECT_FALSE(isAllowedNoticeLink("data:text/html,x"));

  // Host matching ignores case and respects the dot boundary: "eviloperator.test" ends with a
  // listed name but is refused, and so is the bare parent "test". An address without its own https
  // scheme or with an empty host fails too.
  const std::vector<std::pair<std::string, bool>> images = {
      {"https://operator.test/a.png", true},
      {"https://IMG.Operator.Test/a.png", true},
      {"https://a.b.operator.test/a.png", true},
      {"https://eviloperator.test/a.png", false},
      {"https://operator.test.evil/a.png", false},
      {"https://test/a.png", false},
      {"http://operator.test/a.png", false},
      {"//operator.test/a.png", false},
      {"https:///a.png", false},
  };
  for (const auto& [url, allowed] : images) EXPECT_EQ(isAllowedNoticeImage(url, kHosts), allowed) << url;
}

TEST(NoticeContentKind, Detection) {
  // Line markers count on later lines as well as the first, and an unknown closing tag is enough
  // for HTML. Spaced comparison signs stay plain text.
  const std::vector<std::pair<std::string, RichContentType>> cases = {
      {"", RichContentType::plainText},
      {"Maintenance tonight from 2:00.", RichContentType::plainText},
      {"We are **back**", RichContentType::markdown},
      {"line one<br>line two", RichContentType::html},
      {"text</custom>", RichContentType::html},
      {"text</CUSTOM>", RichContentType::html},
      {"# Title\nbody", RichContentType::markdown},
      {"intro\n- item", RichContentType::markdown},
      {"intro\n2. second", RichContentType::markdown},
      {"| a | b |", RichContentType::markdown},
      {"above\n---\nbelow", RichContentType::markdown},
      {"see [docs](https://operator.test)", RichContentType::markdown},
      {"snake_case_name", RichContentType::markdown},
      {"1 < 2 and 3 > 2", RichContentType::plainText},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(detectNoticeContentKind(text), kind) << text;
}

TEST(NoticeContentKind, MemoryKeepsAnswersAcrossManyTexts) {
  // Far more distinct texts than the memory holds: answers stay right after each trim.
  for (int i = 0; i < 350; ++i) {
    const auto text = "notice " + std::to_string(i) + (i % 2 ? " **bold**" : " plain");
    EXPECT_EQ(detectNoticeContentKind(text), i % 2 ? RichContentType::markdown : RichContentType::plainText) << i;
  }
  // This text was first asked as the second of 350, so the answer must hold whether it is
  // remembered or worked out again.
  EXPECT_EQ(detectNoticeContentKind("notice 1 **bold**"), RichContentType::markdown);
}

TEST(NoticeSanitizer, HostileHundredKibibytesIsQuick) {
  std::string hostile;
  while (hostile.size() < 100 * 1024) {
    // Each copy ends in an unfinished script tag that runs on into the next copy.
    hostile += "<p onclick=x()>a</p><script>y()</script><a href=javascript:z>l</a><img src=https://evil.test/i>"
               "<iframe><form><input></form></iframe>[m](ftp://x) ![i](https://evil.test/p) <script ";
  }
  // The last unfinished opening tag takes the next tag's bracket.
  hostile += "</p>";
  const auto started = std::chrono::steady_clock::now();
  const auto result = clean(hostile);
  (void)detectNoticeContentKind(result);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.find("<script"), std::string::npos);
  EXPECT_EQ(result.find("javascript:"), std::string::npos);
  EXPECT_EQ(result.find("evil.test"), std::string::npos);
  // A generous bound for sanitizer builds; the release benchmark holds the tight one.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
}

}  // namespace
}  // namespace kq
