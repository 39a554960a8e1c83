// The scripted core's transactional egress (FAKE_SCRIPTED): the seven entry points over a
// core-side record kept as a file in the dravi_setup folder, so a second process (or a second copy
// of the library) on the same folder finds what the first one armed or committed, also after it
// was killed. Tests script the answers per outbound through the fake_egress_* hooks; the
// capability document gains the entries a transactional core announces.
//
// The record: "clean", or one operation "prepared" (armed) or "committed" with its scope,
// operation id, generation and fingerprint; the generation counter and the outbound that carries
// the traffic survive every operation. The configured scope lives in the process, as a restarted
// core is configured again before it answers anything else.
//
// Fingerprints are a deterministic 256-bit digest of the configured scope and the outbound (not a
// real HMAC: nothing here checks one), the same in every process.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "native/zuvavoroz/c_texts.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kRecordFile = "dravi-transactional-egress-v1.json";
constexpr const char* kProtocolScope = "xray_outbound@1";
constexpr int64_t kMaxGeneration = 9007199254740991;

constexpr const char* kIdentity = "dravi_transactional_egress_identity";
constexpr const char* kConfigure = "dravi_transactional_egress_configure";
constexpr const char* kArm = "dravi_transactional_egress_arm";
constexpr const char* kSwitch = "dravi_transactional_egress_switch";
constexpr const char* kAck = "dravi_transactional_egress_ack";
constexpr const char* kRecovery = "dravi_transactional_egress_recovery";

const std::set<std::string> kManagementCodes = {
    "invalid_request",  "invalid_lifecycle",   "scope_mismatch",      "unsupported_protocol_scope",
    "recovery_required", "not_armed",          "fingerprint_mismatch", "generation_mismatch",
    "persistence_failed", "data_plane_unavailable", "internal_error"};
const std::set<std::string> kSwitchStatuses = {"committed", "failed", "superseded", "committed_but_not_persisted",
                                               "data_plane_unavailable"};

// How the core answers for one outbound: matched by a text value the outbound carries anywhere
// (its tag, its server address, ...) or by "*" for every outbound. Empty fields answer naturally.
struct OutboundScript {
  std::string key;
  std::string arm;     // "", "armed", "already_armed", "already_committed" or a management error code
  std::string status;  // "" (committed), a switch status, or a management error code
  int64_t generationSkew = 0;  // added to the generation the switch answer reports
};

// A management error raised inside an entry point; answered as the error envelope.
struct Refusal {
  std::string code;
  std::string message;
};

struct Egress {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<fs::path> folder;           // the dravi_setup folder
  std::optional<std::string> configured;    // scope id of the last accepted configure
  std::optional<json> unpersisted;          // a commit the record file does not hold
  std::vector<OutboundScript> scripts;
  std::map<std::string, json> outbounds;    // fingerprint -> the outbound it was asked for
  std::map<std::string, std::optional<std::string>> answers;  // raw answer per entry point
  std::set<std::string> held;
  std::map<std::string, int> waiting;
  std::map<std::string, int> calls;
  std::map<std::string, std::string> lastRequest;
  std::string exported;                     // the last text a hook handed out
  bool capabilities = true;
  int32_t connectionSession = 1;
};

Egress& egress() {
  static Egress* e = new Egress();  // outlives every worker thread of the test process
  return *e;
}

// --- the record ---

json cleanRecord() { return json{{"phase", "clean"}, {"next_generation", 1}, {"active_outbound", nullptr}}; }

fs::path recordPath(const Egress& e) { return *e.folder / kRecordFile; }

// With e.mutex held. Refuses when the folder is unknown or the file cannot be read back.
json readRecord(Egress& e) {
  if (e.unpersisted) return *e.unpersisted;
  if (!e.folder) throw Refusal{"persistence_failed", "fake: core has no data folder"};
  std::ifstream in(recordPath(e), std::ios::binary);
  if (!in) return cleanRecord();
  std::stringstream text;
  text << in.rdbuf();
  json record = json::parse(text.str(), nullptr, false);
  if (!record.is_object() || !record.contains("phase")) throw Refusal{"persistence_failed", "fake: core record unreadable"};
  return record;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// With e.mutex held. Replaces the record whole: a killed process leaves the old or the new one.
void writeRecord(Egress& e, const json& record) {
  if (!e.folder) throw Refusal{"persistence_failed", "fake: core has no data folder"};
  const fs::path target = recordPath(e);
  const fs::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Refusal{"persistence_failed", "fake: core record not writable"};
  const bool written = writeAll(fd, record.dump()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw Refusal{"persistence_failed", "fake: core record not written"};
  }
  const int dir = ::open(e.folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  e.unpersisted.reset();
}

// --- requests ---

json parseRequest(const char* text) {
  json request = json::parse(text ? text : "", nullptr, false);
  if (!request.is_object()) throw Refusal{"invalid_request", "fake: request is not a JSON object"};
  return request;
}

void requireKeys(const json& request, std::vector<std::string> keys, std::vector<std::string> optional = {}) {
  std::size_t present = 0;
  for (const std::string& key : keys) {
    if (!request.contains(key)) throw Refusal{"invalid_request", "fake: missing " + key};
    ++present;
  }
  for (const std::string& key : optional) present += request.contains(key) ? 1 : 0;
  if (present != request.size()) throw Refusal{"invalid_request", "fake: unexpected request keys"};
}

std::string textMatching(const json& request, const char* key, const char* pattern) {
  const json& value = request.at(key);
  if (!value.is_string() || !std::regex_match(value.get<std::string>(), std::regex(pattern))) {
    throw Refusal{"invalid_request", std::string("fake: invalid ") + key};
  }
  return value.get<std::string>();
}

void requireProtocolScope(const json& request) {
  if (request.at("protocol_scope") != kProtocolScope) throw Refusal{"unsupported_protocol_scope", "fake: protocol scope"};
}

void requireSchemaOne(const json& request) {
  const json& version = request.at("schema_version");
  if (!version.is_number_integer() || version.get<int64_t>() != 1) throw Refusal{"invalid_request", "fake: schema_version"};
}

std::string operationId(const json& request) { return textMatching(request, "operation_id", "[A-Za-z0-9_.:-]{1,128}"); }
std::string scopeId(const json& request) { return textMatching(request, "scope_id", "sha256:[0-9a-f]{64}"); }
std::string fingerprintOf(const json& request) {
  return textMatching(request, "config_fingerprint", "hmac-sha256:[0-9a-f]{64}");
}

// With e.mutex held: the configured scope, which every request but configure needs.
const std::string& configuredScope(const Egress& e) {
  if (!e.configured) throw Refusal{"invalid_lifecycle", "fake: core not configured"};
  return *e.configured;
}

void requireScope(const Egress& e, const std::string& scope) {
  if (scope != configuredScope(e)) throw Refusal{"scope_mismatch", "fake: scope differs from the configured one"};
}

// --- answers ---

std::string digest(const std::string& scope, const json& outbound) {
  // Key order does not change an outbound.
  const std::string message = "fake-egress-fingerprint" + std::string(1, '\0') + scope + std::string(1, '\0') +
                              nlohmann::json(outbound).dump();
  std::string hex;
  char buffer[17];
  for (uint64_t lane = 0; lane < 4; ++lane) {
    uint64_t hash = 0xcbf29ce484222325ULL ^ (lane * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : message) hash = (hash ^ c) * 0x100000001b3ULL;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
    hex += buffer;
  }
  return "hmac-sha256:" + hex;
}

bool carriesText(const json& value, const std::string& text) {
  if (value.is_string()) return value.get<std::string>() == text;
  if (value.is_structured()) {
    for (const json& item : value) {
      if (carriesText(item, text)) return true;
    }
  }
  return false;
}

// With e.mutex held: the latest script for this outbound (none: natural answers).
OutboundScript scriptFor(const Egress& e, const std::optional<json>& outbound) {
  for (auto it = e.scripts.rbegin(); it != e.scripts.rend(); ++it) {
    if (it->key == "*" || (outbound && carriesText(*outbound, it->key))) return *it;
  }
  return {};
}

char* answer(const json& document) { return zuv::mallocCopy(document.dump()); }
char* success(json result) { return answer(json{{"ok", true}, {"result", std::move(result)}}); }
char* refusal(const Refusal& r) { return answer(json{{"ok", false}, {"error_code", r.code}, {"error", r.message}}); }

// Runs one entry point under the lock: counts the call, keeps its request, answers a raw scripted
// text when there is one, and otherwise the body's answer (a Refusal becomes the error envelope).
// A held entry point answers only once released, after its effect is on disk.
template <typename Body>
char* entry(const char* name, const char* request, Body body) {
  Egress& e = egress();
  std::unique_lock lock(e.mutex);
  ++e.calls[name];
  e.lastRequest[name] = request ? request : "";
  char* text = nullptr;
  if (auto raw = e.answers.find(name); raw != e.answers.end()) {
    text = raw->second ? zuv::mallocCopy(*raw->second) : nullptr;
  } else {
    try {
      text = body(e);
    } catch (const Refusal& r) {
      text = refusal(r);
    }
  }
  if (e.held.count(name)) {
    ++e.waiting[name];
    e.released.notify_all();
    e.released.wait(lock, [&e, name] { return !e.held.count(name); });
    --e.waiting[name];
  }
  return text;
}

json recordResult(const json& record) {
  json result;
  result["status"] = record["phase"];
  result["scope_id"] = record["scope_id"];
  result["operation_id"] = record["operation_id"];
  result["generation_id"] = record["generation_id"];
  result["config_fingerprint"] = record["config_fingerprint"];
  result["protocol_scope"] = kProtocolScope;
  result["required_action"] = record["phase"] == "prepared" ? "discard" : "replay";
  return result;
}

// The record with one operation in `phase` and the next generation taken.
json withOperation(json record, const char* phase, const std::string& scope, const std::string& operation,
                   const std::string& fingerprint) {
  const int64_t generation = record.value("next_generation", int64_t{1});
  if (generation > kMaxGeneration) throw Refusal{"internal_error", "fake: generations exhausted"};
  record["phase"] = phase;
  record["scope_id"] = scope;
  record["operation_id"] = operation;
  record["generation_id"] = generation;
  record["config_fingerprint"] = fingerprint;
  record["next_generation"] = generation + 1;
  return record;
}

json cleared(json record) {
  for (const char* key : {"scope_id", "operation_id", "generation_id", "config_fingerprint"}) record.erase(key);
  record["phase"] = "clean";
  return record;
}

}  // namespace

// --- the core's data folder ---

FAKE_EXPORT int32_t dravi_setup(const char* dir) {
  if (!dir || !*dir) {
    zuv::threadLastError() = "fake: no data dir";
    return -1;
  }
  Egress& e = egress();
  std::lock_guard lock(e.mutex);
  if (!e.folder || *e.folder != fs::path(dir)) e.unpersisted.reset();
  e.folder = fs::path(dir);
  return 0;
}

// --- entry points ---

FAKE_EXPORT char* dravi_transactional_egress_configure(const char* request) {
  return entry(kConfigure, request, [request](Egress& e) {
    const json r = parseRequest(request);
    requireKeys(r, {"schema_version", "contract", "scope_id", "protocol_scope", "preflight_profile"});
    requireSchemaOne(r);
    if (r["contract"] != "host_replay@1") throw Refusal{"invalid_request", "fake: unknown contract"};
    if (r["preflight_profile"] != "operator_default@1") throw Refusal{"invalid_request", "fake: unknown preflight profile"};
    requireProtocolScope(r);
    const std::string scope = scopeId(r);
    const bool clean = readRecord(e)["phase"] == "clean";
    e.configured = scope;
    return success({{"status", "configured"},
                    {"contract", "host_replay@1"},
                    {"protocol_scope", kProtocolScope},
                    {"switch_ready", clean},
                    {"recovery_required", !clean}});
  });
}

FAKE_EXPORT char* dravi_transactional_egress_identity(const char* request) {
  return entry(kIdentity, request, [request](Egress& e) {
    const json outbound = parseRequest(request);
    const std::string fingerprint = digest(configuredScope(e), outbound);
    e.outbounds[fingerprint] = outbound;
    return success({{"schema_version", 1}, {"protocol_scope", kProtocolScope}, {"config_fingerprint", fingerprint}});
  });
}

FAKE_EXPORT char* dravi_transactional_egress_arm(const char* request) {
  return entry(kArm, request, [request](Egress& e) {
    const json r = parseRequest(request);
    requireKeys(r, {"schema_version", "operation_id", "scope_id", "protocol_scope", "config_fingerprint"});
    requireSchemaOne(r);
    const std::string operation = operationId(r);
    const std::string scope = scopeId(r);
    requireProtocolScope(r);
    const std::string fingerprint = fingerprintOf(r);
    requireScope(e, scope);
    std::optional<json> outbound;
    if (auto known = e.outbounds.find(fingerprint); known != e.outbounds.end()) outbound = known->second;
    const OutboundScript script = scriptFor(e, outbound);
    if (kManagementCodes.count(script.arm)) throw Refusal{script.arm, "fake: scripted arm refusal"};

    json record = readRecord(e);
    std::string status = "armed";
    if (record["phase"] != "clean") {
      if (record["operation_id"] != operation) throw Refusal{"recovery_required", "fake: another operation is pending"};
      if (record["config_fingerprint"] != fingerprint) throw Refusal{"fingerprint_mismatch", "fake: armed for another outbound"};
      status = record["phase"] == "prepared" ? "already_armed" : "already_committed";
    } else if (script.arm == "already_committed") {
      // As if an earlier switch of this operation had committed.
      record = withOperation(record, "committed", scope, operation, fingerprint);
      if (outbound) record["active_outbound"] = *outbound;
      writeRecord(e, record);
      status = "already_committed";
    } else {
      record = withOperation(record, "prepared", scope, operation, fingerprint);
      writeRecord(e, record);
      if (script.arm == "already_armed") status = "already_armed";
    }
    return success({{"status", status},
                    {"operation_id", operation},
                    {"generation_id", record["generation_id"]},
                    {"config_fingerprint", fingerprint}});
  });
}

FAKE_EXPORT char* dravi_transactional_egress_switch(const char* request) {
  return entry(kSwitch, request, [request](Egress& e) {
    const json r = parseRequest(request);
    requireKeys(r, {"operation_id", "outbound"}, {"connection_session_id"});
    const std::string operation = operationId(r);
    const json& outbound = r["outbound"];
    if (!outbound.is_object()) throw Refusal{"invalid_request", "fake: outbound is not an object"};
    if (r.contains("connection_session_id") && !r["connection_session_id"].is_string()) {
      throw Refusal{"invalid_request", "fake: connection_session_id is not a text"};
    }
    const std::string& scope = configuredScope(e);
    json record = readRecord(e);
    if (record["phase"] == "clean" || record["operation_id"] != operation) throw Refusal{"not_armed", "fake: not armed"};
    requireScope(e, record["scope_id"].get<std::string>());
    const int64_t generation = record["generation_id"].get<int64_t>();
    const OutboundScript script = scriptFor(e, outbound);
    if (kManagementCodes.count(script.status) && script.status != "data_plane_unavailable") {
      throw Refusal{script.status, "fake: scripted switch refusal"};
    }
    std::string status = "committed";
    if (record["phase"] == "prepared") {
      if (digest(scope, outbound) != record["config_fingerprint"]) {
        throw Refusal{"fingerprint_mismatch", "fake: outbound differs from the armed one"};
      }
      if (kSwitchStatuses.count(script.status)) status = script.status;
      if (status == "committed" || status == "committed_but_not_persisted") {
        record["phase"] = "committed";
        record["active_outbound"] = outbound;
        if (status == "committed") {
          writeRecord(e, record);
        } else {
          e.unpersisted = record;  // this process switched; the file still says prepared
        }
      }
    }
    json document{{"ok", status != "failed" && status != "data_plane_unavailable"},
                  {"result", {{"status", status}, {"operation_id", operation}, {"generation_id", generation + script.generationSkew}}}};
    if (status == "failed") document["error"] = "fake: scripted switch failure";
    if (status == "committed_but_not_persisted") document["error"] = "fake: commit record not persisted";
    if (status == "data_plane_unavailable") document["error"] = "fake: data plane unavailable";
    return answer(document);
  });
}

FAKE_EXPORT char* dravi_transactional_egress_ack(const char* request) {
  return entry(kAck, request, [request](Egress& e) {
    const json r = parseRequest(request);
    requireKeys(r, {"schema_version", "scope_id", "operation_id", "generation_id", "config_fingerprint", "protocol_scope",
                    "disposition"});
    requireSchemaOne(r);
    const std::string scope = scopeId(r);
    const std::string operation = operationId(r);
    const json& generation = r["generation_id"];
    if (!generation.is_number_integer() || generation.get<int64_t>() < 1 || generation.get<int64_t>() > kMaxGeneration) {
      throw Refusal{"invalid_request", "fake: invalid generation_id"};
    }
    const std::string fingerprint = fingerprintOf(r);
    requireProtocolScope(r);
    const json& disposition = r["disposition"];
    if (disposition != "applied" && disposition != "discarded") throw Refusal{"invalid_request", "fake: disposition"};
    requireScope(e, scope);
    json record = readRecord(e);
    if (record["phase"] == "clean" || record["operation_id"] != operation || record["scope_id"] != scope) {
      throw Refusal{"not_armed", "fake: no such operation"};
    }
    if (record["generation_id"] != generation) throw Refusal{"generation_mismatch", "fake: generation differs"};
    if (record["config_fingerprint"] != fingerprint) throw Refusal{"fingerprint_mismatch", "fake: fingerprint differs"};
    if ((disposition == "applied") != (record["phase"] == "committed")) {
      throw Refusal{"invalid_lifecycle", "fake: disposition does not fit the operation's phase"};
    }
    writeRecord(e, cleared(record));
    return success({{"status", "acknowledged"}, {"operation_id", operation}, {"generation_id", generation}});
  });
}

FAKE_EXPORT char* dravi_transactional_egress_recovery() {
  return entry(kRecovery, nullptr, [](Egress& e) {
    configuredScope(e);
    const json record = readRecord(e);
    if (record["phase"] == "clean") return success({{"status", "clean"}, {"switch_ready", true}});
    return success(recordResult(record));
  });
}

FAKE_EXPORT int32_t dravi_transactional_egress_connection_session_v1() {
  std::lock_guard lock(egress().mutex);
  return egress().connectionSession;
}

// dravi_capabilities (fake_scripted.cpp) hands its document here: an object gains the entries of
// a transactional core unless the test turned them off or scripted its own.
std::string fakeEgressCapabilities(const std::string& document) {
  {
    std::lock_guard lock(egress().mutex);
    if (!egress().capabilities) return document;
  }
  json caps = json::parse(document, nullptr, false);
  if (!caps.is_object()) return document;
  const json entries = {
      {"transactional_egress_switch",
       {{"schema_version", 1}, {"preserves_existing_flows", true}, {"preflight", true}, {"ordered_endpoint_generation", true},
        {"durable_reconciliation", true}}},
      {"rule_preserving_outbound_swap",
       {{"schema_version", 1}, {"preserves_routing", true}, {"preserves_existing_flows", true}, {"connection_session_id", true}}},
      {"lane_split", {{"schema_version", 1}, {"android_jni_abi", 4}, {"installed_proxy_tag", "proxy"}}}};
  for (const auto& [key, value] : entries.items()) {
    if (!caps.contains(key)) caps[key] = value;
  }
  return caps.dump();
}

// --- test hooks ---

// Back to natural answers: no scripts, raw answers or holds, zero counters, not configured, the
// capability entries on, session ids accepted. The record on disk stays: it is the core's.
FAKE_EXPORT void fake_egress_reset() {
  Egress& e = egress();
  {
    std::lock_guard lock(e.mutex);
    e.configured.reset();
    e.unpersisted.reset();
    e.scripts.clear();
    e.outbounds.clear();
    e.answers.clear();
    e.held.clear();
    e.calls.clear();
    e.lastRequest.clear();
    e.capabilities = true;
    e.connectionSession = 1;
  }
  e.released.notify_all();
}

// How the core answers for outbounds that carry `key` as a text value ("*": every outbound). arm:
// null or "" natural, "armed", "already_armed", "already_committed", or a management error code;
// status: null or "" committed, one of the switch statuses, or a management error code; skew: added
// to the generation of the switch answer. The latest matching script wins.
FAKE_EXPORT void fake_egress_script(const char* key, const char* arm, const char* status, int64_t generationSkew) {
  std::lock_guard lock(egress().mutex);
  egress().scripts.push_back({key ? key : "*", arm ? arm : "", status ? status : "", generationSkew});
}

// The raw text an entry point answers from now on, without touching the record (null: it answers
// null); fake_egress_answer_clear goes back to the real answer.
FAKE_EXPORT void fake_egress_answer(const char* entryPoint, const char* text) {
  std::lock_guard lock(egress().mutex);
  egress().answers[entryPoint] = text ? std::optional<std::string>(text) : std::nullopt;
}
FAKE_EXPORT void fake_egress_answer_clear(const char* entryPoint) {
  std::lock_guard lock(egress().mutex);
  egress().answers.erase(entryPoint);
}

// A held entry point does its work, writes the record, and answers only once the hold is lifted.
FAKE_EXPORT void fake_egress_hold(const char* entryPoint, int hold) {
  {
    std::lock_guard lock(egress().mutex);
    if (hold) {
      egress().held.insert(entryPoint);
    } else {
      egress().held.erase(entryPoint);
    }
  }
  egress().released.notify_all();
}
FAKE_EXPORT int fake_egress_waiting(const char* entryPoint) {
  std::lock_guard lock(egress().mutex);
  return egress().waiting[entryPoint];
}

FAKE_EXPORT int fake_egress_calls(const char* entryPoint) {
  std::lock_guard lock(egress().mutex);
  return egress().calls[entryPoint];
}
// The hooks below hand out texts that stay valid until the next of them is called.
FAKE_EXPORT const char* fake_egress_last_request(const char* entryPoint) {
  std::lock_guard lock(egress().mutex);
  egress().exported = egress().lastRequest[entryPoint];
  return egress().exported.c_str();
}
// The record as the core now holds it (the file, or a commit this process did not persist); null
// without a readable record.
FAKE_EXPORT const char* fake_egress_record() {
  Egress& e = egress();
  std::lock_guard lock(e.mutex);
  try {
    e.exported = readRecord(e).dump();
  } catch (const Refusal&) {
    return nullptr;
  }
  return e.exported.c_str();
}

FAKE_EXPORT void fake_egress_capabilities(int on) {
  std::lock_guard lock(egress().mutex);
  egress().capabilities = on != 0;
}
FAKE_EXPORT void fake_egress_connection_session(int32_t value) {
  std::lock_guard lock(egress().mutex);
  egress().connectionSession = value;
}
