#pragma once
// The feature lines of a plan's description for the plan store's cards: plain text, HTML or a JSON
// list/object in text form, split into distinct lines without bullets, in order of appearance.
#include <optional>
#include <string>
#include <vector>

namespace kq {

std::vector<std::string> planFeatureLines(const std::optional<std::string>& content);

}  // namespace kq
