#pragma once
// The crash test's panel for file creates: a journal file of the operations it was sent, shared by
// the killed child and the restarted store, answering one subscription per create operation id and
// taking the entry updates that carry what a create could not.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq::test {

class RuleImportPanel {
 public:
  explicit RuleImportPanel(std::filesystem::path journal) : journal_(std::move(journal)) {}

  // Creates, and entry updates of the subscriptions it made, each journaled as "<kind> <operation
  // id> <entries>"; a resend of an operation id changes nothing.
  QCoro::Task<nlohmann::ordered_json> query(std::string action, nlohmann::ordered_json params) {
    const bool create = action == "user.create_rule_subscription_from_entries";
    if (!create && action != "user.update_rule_entries") throw StateError("未知的 Action (1004)");
    const std::string op = params.value("operation_id", "");
    const std::size_t entries = params.value(create ? "entries" : "add", nlohmann::ordered_json::array()).size();
    {
      std::ofstream out(journal_, std::ios::app);
      out << (create ? "create " : "update ") << op << ' ' << entries << '\n';
    }
    const std::string id = create ? "sub-" + op : params.value("id", "");
    co_return nlohmann::ordered_json{{"subscription",
                                      {{"id", id},
                                       {"source", "user_managed"},
                                       {"sha256", std::string(64, 'a')},
                                       {"rlrb_url", "https://panel.test/r.rlrb"},
                                       {"entry_count", create ? entries : applied()}}}};
  }

  // The subscriptions the panel holds: one per distinct create operation id.
  std::set<std::string> operations() const {
    std::set<std::string> ids;
    for (const auto& [key, entries] : journal())
      if (key.first == "create") ids.insert(key.second);
    return ids;
  }
  // The entries the panel took, each operation counted once; `kind` "update" counts only those.
  std::size_t applied(const std::string& kind = "") const {
    std::size_t total = 0;
    for (const auto& [key, entries] : journal())
      if (kind.empty() || key.first == kind) total += entries;
    return total;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::size_t> journal() const {
    std::map<std::pair<std::string, std::string>, std::size_t> out;
    std::ifstream in(journal_);
    std::string kind, op;
    std::size_t entries = 0;
    while (in >> kind >> op >> entries) out.try_emplace({kind, op}, entries);
    return out;
  }

  std::filesystem::path journal_;
};

}  // namespace kq::test
