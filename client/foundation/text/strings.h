#pragma once
// Small text helpers shared by the classifiers and presenters: ASCII case folding (the phrase
// rules are ASCII; other bytes pass unchanged, so UTF-8 stays intact) and white-space trimming.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// Trims ASCII white space and the Unicode blanks U+00A0, U+3000 and U+FEFF at both ends.
std::string_view trimView(std::string_view text);
std::string trimmed(std::string_view text);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases);
// Every run of white space replaced by `with`.
std::string collapseWhitespace(std::string_view text, std::string_view with = " ");
// The parts between line feeds (a last empty part when the text ends with one); views into `text`.
std::vector<std::string_view> splitLines(std::string_view text);
// The parts between separators (empty parts kept); views into `text`.
std::vector<std::string_view> splitView(std::string_view text, char separator);

}  // namespace kq
