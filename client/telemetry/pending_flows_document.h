#pragma once
// The core's pending-flows document, walked once for its layout and decoded only where it is read:
// the counts, and the summaries one at a time, so a batch whose body fills early never decodes the
// summaries it cannot send. The walk checks the document's members and the items of its "flows",
// and within each value only its brackets and texts; what is decoded is checked as the library
// checks it, and a summary never read is only counted.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

class PendingFlowsDocument {
 public:
  // None when the text is not an object holding a "flows" array. A repeated member counts by its
  // last value, as the library's parser has it. The document reads `text`, which must outlive it.
  static std::optional<PendingFlowsDocument> index(std::string_view text);

  std::size_t flowCount() const { return flows_.size(); }
  // The summary at `i`; FormatException when it is not JSON.
  nlohmann::ordered_json flow(std::size_t i) const;
  // The member "dropped" or "pending" (any top-level member), none when absent; FormatException
  // when it is not JSON.
  std::optional<nlohmann::ordered_json> member(std::string_view name) const;

 private:
  struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  explicit PendingFlowsDocument(std::string_view text) : text_(text) {}
  nlohmann::ordered_json decode(Span span) const;

  std::string_view text_;
  std::vector<Span> flows_;
  std::vector<std::pair<std::string, Span>> members_;  // in document order, repeats kept
};

}  // namespace kq
