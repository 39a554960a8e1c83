/*
 * Each call reads the whole state from the file, works on that copy and, if it changes anything,
 * writes the whole back, so a second panel on the same file sees every finished edit. An edit
 * passes from the query through the entry list to a blob digest, and that digest in the answered
 * record is what a later download asks for. Seeding must come first, since parsing an absent or
 * empty file throws.
 */
#pragma once
// The crash test's panel for entry edits: one user-managed subscription "s1" of airport "ap" whose
// entries, published blobs and applied operation ids live in a state file shared by the killed child
// and the restarted store. An edit is applied once per operation id; a resend answers the record as
// it stands. Blobs are served by digest, every version it published staying available.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_blob.h"
#include "client/rule_subscriptions/rule_entry.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"

namespace kq::test {

class RuleEditPanel {
 public:
  using Json = nlohmann::ordered_json;
  using Bytes = std::vector<std::uint8_t>;

  explicit RuleEditPanel(std::filesystem::path file) : file_(std::move(file)) {}

  // Starts the subscription with `entries`.
  void seed(const std::vector<RuleEntry>& entries) {
    // Replaces whatever the file held, earlier blobs and operation ids included. The digest is not
    // set here: publish adds it, and must do so before record reads it.
    Json state{{"entries", Json::array()}, {"blobs", Json::object()}, {"applied", Json::array()}, {"sent", Json::array()}};
    for (const RuleEntry& e : entries) state["entries"].push_back(e.toJson());
    publish(state);
    save(state);
  }

  QCoro::Task<Json> query(std::string action, Json params) {
    Json state = load();
    if (action == "user.list_rule_subscriptions") {
      co_return Json{{"subscriptions", Json::array({record(state)})}, {"default_groups", Json::array()}};
    }
    // Thrown before the state is touched or saved, so a refused call leaves no trace among the
    // sent ids.
    if (action != "user.update_rule_entries" || params.value("id", "") != "s1") throw StateError("未知的 Action (1004)");
    // A missing id counts as the empty string, so a second edit without one is taken for a resend
    // of the first.
    const std::string op = params.value("operation_id", "");
    state["sent"].push_back(op);
    bool seen = false;
    for (const Json& id : state["applied"]) seen = seen || id == op;
    if (!seen) {
      state["applied"].push_back(op);
      std::vector<RuleEntry> held = entriesOf(state["entries"]);
      const auto drop = [&](const std::string& host) {
        // The probe borrows each entry's own action, so a host is matched whatever action it is
        // held with.
        std::erase_if(held, [&](const RuleEntry& e) { return e.key() == RuleEntry(host, e.action()).key(); });
      };
      for (const Json& host : params.value("remove", Json::array())) drop(host.get<std::string>());
      // Both lists replace or insert, and the entry moves to the end: held a, b with an update of
      // a becomes b, a. A host in both lists ends with the entry from "add".
      for (const char* list : {"update", "add"}) {
        for (const Json& entry : params.value(list, Json::array())) {
          const RuleEntry e = RuleEntry::fromJson(entry);
          drop(e.host());
          held.push_back(e);
        }
      }
      state["entries"] = Json::array();
      for (const RuleEntry& e : held) state["entries"].push_back(e.toJson());
      publish(state);
    }
    // Resends are saved too, as their id was added to the sent list.
    save(state);
    co_return Json{{"subscription", record(state)}};
  }

  QCoro::Task<Bytes> download(std::string airportId, std::string sha256) {
    // Counts refused requests as well, and in this object only: the count is not in the file.
    ++downloads;
    const Json state = load();
    if (airportId != "ap" || !state["blobs"].contains(sha256)) throw StateError("no such blob");
    co_return blobOf(entriesOf(state["blobs"][sha256]));
  }

  std::vector<RuleEntry> entries() const { return entriesOf(load()["entries"]); }
  // Every operation id sent, resends included, and those applied.
  std::vector<std::string> sent() const { return load()["sent"].get<std::vector<std::string>>(); }
  std::vector<std::string> applied() const { return load()["applied"].get<std::vector<std::string>>(); }

  int downloads = 0;

 private:
  static std::vector<RuleEntry> entriesOf(const Json& list) {
    std::vector<RuleEntry> out;
    for (const Json& e : list) out.push_back(RuleEntry::fromJson(e));
    return out;
  }
  static Bytes blobOf(const std::vector<RuleEntry>& entries) {
    RoutingRuleLists base;
    base.airportId = "ap";
    RoutingRuleLists lists = applyRuleEntryMutations(base, entries, {}, {}, nullptr, {});
    // A fixed version, so the digest does not vary with the number of edits made.
    lists.version = "v";
    return encodeRoutingRulesBinary(lists);
  }
  static std::string digestOf(const Bytes& bytes) {
    return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  static void publish(Json& state) {
    const std::string digest = digestOf(blobOf(entriesOf(state["entries"])));
    // Keeps the entries, not the bytes; download encodes them again, so blobOf must give equal
    // bytes for equal entries or the digest no longer fits.
    state["blobs"][digest] = state["entries"];
    state["sha256"] = digest;
  }
  static Json record(const Json& state) {
    return Json{{"id", "s1"},
                {"name", "Mine"},
                {"source", "user_managed"},
                {"default_action", "PROXY"},
                {"sha256", state["sha256"]},
                {"rlrb_url", "https://panel.test/s1.rlrb"},
                {"entry_count", state["entries"].size()}};
  }
  Json load() const {
    std::ifstream in(file_);
    return Json::parse(in);
  }
  void save(const Json& state) const {
    std::ofstream out(file_, std::ios::trunc);
    out << state.dump();
  }

  std::filesystem::path file_;
};

}  // namespace kq::test
