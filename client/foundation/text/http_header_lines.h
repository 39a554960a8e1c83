#pragma once
// Response headers as received: every line in its order, a repeated name once per line, so that
// each reader applies its own rule to a header sent more than once (the first line, all of them
// joined, or none when there are several). Names are compared as the readers below say.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

using HttpHeaderLines = std::vector<std::pair<std::string, std::string>>;

// The values of one header, in order: the lines named exactly `name` (given in lower case);
// failing that, the lines named as the first one whose lower-cased name equals it. Empty without.
std::vector<std::string> headerValueIgnoreCase(const HttpHeaderLines& headers, std::string_view name);
// The first of `headerValueIgnoreCase`.
std::optional<std::string> firstHeaderValue(const HttpHeaderLines& headers, std::string_view name);
// The value of the first line named `name` in any letter case, whatever its exact spelling.
std::optional<std::string> firstHeaderLineAnyCase(const HttpHeaderLines& headers, std::string_view name);
// `headerValueIgnoreCase` joined with ", ": the one value a header sent on several lines stands for.
std::optional<std::string> joinedHeaderValue(const HttpHeaderLines& headers, std::string_view name);

}  // namespace kq
