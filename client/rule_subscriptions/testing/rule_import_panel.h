#pragma once
// The crash test's panel for file creates: a journal file of the operation ids it was sent, shared by
// the killed child and the restarted store, answering one subscription per operation id.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq::test {

class RuleImportPanel {
 public:
  explicit RuleImportPanel(std::filesystem::path journal) : journal_(std::move(journal)) {}

  QCoro::Task<nlohmann::ordered_json> query(std::string action, nlohmann::ordered_json params) {
    if (action != "user.create_rule_subscription_from_entries") throw StateError("未知的 Action (1004)");
    const std::string op = params.value("operation_id", "");
    {
      std::ofstream out(journal_, std::ios::app);
      out << op << '\n';
    }
    co_return nlohmann::ordered_json{{"subscription",
                                      {{"id", "sub-" + op},
                                       {"source", "user_managed"},
                                       {"sha256", std::string(64, 'a')},
                                       {"rlrb_url", "https://panel.test/r.rlrb"},
                                       {"entry_count", params["entries"].size()}}}};
  }

  // The subscriptions the panel holds: one per distinct operation id.
  std::set<std::string> operations() const {
    std::set<std::string> ids;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.insert(line);
    return ids;
  }

 private:
  std::filesystem::path journal_;
};

}  // namespace kq::test
