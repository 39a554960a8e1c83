// Operational outbox: a put pays no more than one load of the journal and one append while the
// journal stays below the size at which it is rewritten (a journal this process last wrote is not
// read again).
// - outbox_put_near_mebibyte: a put (and the ack that keeps the journal's size) on a journal just
//   below 1 MiB, against reading and unsealing every line of the same file plus one sealed append,
//   interleaved per iteration (target: put <= 1.3 x, by median).
// - redact_two_kib_line: LogRedactor::redact of a 2 KiB log line holding every kind it redacts,
//   against running its eleven patterns' global matches alone over the same line, interleaved per
//   iteration (target: redact <= 1.5 x, by median).
// - build_batch_largest_summaries: buildBatch over a pending-flows document of 200 close summaries
//   at every cap (texts of 512 code points, full timelines and correlation attempts, each list one
//   entry over), against one encode of the body it produced, interleaved per iteration (target:
//   build <= 3 x, by median); a parse of the whole document, which the build does not pay, is
//   shown beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/foundation/log/sealed_line.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/log_redactor.h"
#include "client/telemetry/log_redactor_patterns.h"
#include "client/telemetry/operational_outbox_file.h"
#include "tools/test_support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr double kTargetRatio = 1.3;
constexpr double kRedactTargetRatio = 1.5;
constexpr double kBuildBatchTargetRatio = 3.0;

double secondsSince(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

json event(const std::string& id) {
  return {{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", "operational_error"},
          {"event_data", {{"pad", std::string(4000, 'p')}}}};
}

void outboxPutNearMebibyte(benchmark::State& state) {
  kq::test::TempDir dir;
  const auto file = dir.path() / "operational-error-outbox.log.enc";
  const std::vector<std::uint8_t> key(32, 0x33);
  kq::OperationalOutboxFile journal(file, key, [] { return std::int64_t{0}; });
  for (int i = 0; std::filesystem::exists(file) ? std::filesystem::file_size(file) < kq::kOutboxCompactBytes - 60000 : true; ++i)
    journal.put(kq::OperationalOutboxFile::validateEvent(event("live" + std::to_string(i % 200) + "-" + std::to_string(i))));
  const auto baselineFile = dir.path() / "baseline.enc";
  std::filesystem::copy_file(file, baselineFile);
  std::vector<double> puts, baselines;
  int n = 0;
  for (auto _ : state) {
    const auto id = "bench" + std::to_string(n++);
    const auto valid = kq::OperationalOutboxFile::validateEvent(event(id));
    auto start = Steady::now();
    journal.put(valid);
    const double put = secondsSince(start);
    journal.ack(id);  // keeps the journal below its rewrite size

    start = Steady::now();
    {
      std::ifstream in(baselineFile, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) benchmark::DoNotOptimize(kq::openSealedLogLine(line, key));
    }
    {
      std::ofstream out(baselineFile, std::ios::binary | std::ios::app);
      out << kq::sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", id}, {"event", valid}}.dump(), key) << '\n';
    }
    const double baseline = secondsSince(start);
    std::filesystem::copy_file(file, baselineFile, std::filesystem::copy_options::overwrite_existing);
    state.SetIterationTime(put);
    puts.push_back(put);
    baselines.push_back(baseline);
  }
  const double ratio = median(puts) / std::max(median(baselines), 1e-9);
  state.counters["put_median_ms"] = median(puts) * 1e3;
  state.counters["read_append_median_ms"] = median(baselines) * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = kTargetRatio;
  if (ratio > kTargetRatio) state.SetLabel("over target");
}
BENCHMARK(outboxPutNearMebibyte)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// Mostly plain words, as real log lines are, with every redacted kind present.
std::string twoKibLine() {
  const std::string pieces[] = {
      "[MirdCore] connect to node Tokyo-03 failed after 3120 ms: dial tcp 203.0.113.77:443 i/o timeout; ",
      "GET https://panel.example.com/api/v3/client/query?token=abc123&page=2 answered 502; ",
      "user alice.smith@example.org on /home/alice/.local/share/bramo/profile.json; ",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig retried; session_token=\"f00dfeed\" ",
      "peer [2001:db8::8a2e:370:7334]:8443 via edge.cdn-node.net:2053 address = 10.1.2.3, port = 1080; ",
      "the rule set refresh kept 4812 entries and the lane table was rebuilt without changes; "};
  std::string line;
  for (std::size_t i = 0; line.size() < 2048; ++i) line += pieces[i % std::size(pieces)];
  line.resize(2048);
  return line;
}

void redactTwoKibLine(benchmark::State& state) {
  const std::string line = twoKibLine();
  const QString text = QString::fromStdString(line);
  const auto& p = kq::log_redaction::patterns();
  const QRegularExpression* all[] = {&p.url,  &p.bearer, &p.querySecret, &p.keyValueSecret, &p.email,      &p.ipv6,
                                     &p.ipv4, &p.host,   &p.markedPort,  &p.addressPort,    &p.homePath};
  std::vector<double> redacts, matches;
  for (auto _ : state) {
    auto start = Steady::now();
    benchmark::DoNotOptimize(kq::LogRedactor::redact(line));
    const double redact = secondsSince(start);

    start = Steady::now();
    qsizetype found = 0;
    for (const QRegularExpression* re : all)
      for (auto it = re->globalMatch(text); it.hasNext();) found += it.next().capturedLength();
    benchmark::DoNotOptimize(found);
    const double match = secondsSince(start);
    state.SetIterationTime(redact);
    redacts.push_back(redact);
    matches.push_back(match);
  }
  const double ratio = median(redacts) / std::max(median(matches), 1e-9);
  state.counters["redact_median_us"] = median(redacts) * 1e6;
  state.counters["matches_median_us"] = median(matches) * 1e6;
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = kRedactTargetRatio;
  if (ratio > kRedactTargetRatio) state.SetLabel("over target");
}
BENCHMARK(redactTwoKibLine)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A close summary as large as the core can make one: every kept text at the cut length (in
// two-byte characters), both lists one entry past their caps.
json largestSummary(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  std::string text;
  for (int k = 0; k < 600; ++k) text += "\xc3\xa9";
  json timeline = json::array();
  for (int k = 0; k < 33; ++k)
    timeline.push_back({{"sequence", k}, {"elapsed_ms", 1000 + k}, {"kind", "transport_attempt_started"},
                        {"attempt", k}, {"transport_stream_id", 900000 + k}});
  json attempts = json::array();
  for (int k = 0; k < 17; ++k)
    attempts.push_back({{"sequence", k + 1}, {"peer_flow_correlation_id", std::string(32, 'A')}, {"protocol", "BRISEL"},
                        {"transport_stream_id", 900000 + k}, {"transport_kind", "QUIC"}, {"outcome", "opened"},
                        {"opened", true}});
  return {{"flow_id", id}, {"record_revision", 7}, {"trace_id", text}, {"connection_session_id", text},
          {"peer_flow_correlation_id", text}, {"peer_flow_correlation_protocol", text},
          {"peer_flow_correlation_attempts", attempts}, {"peer_flow_correlation_attempts_dropped", 3},
          {"transport_stream_id", 900000}, {"timeline", timeline}, {"timeline_events_dropped", 5},
          {"egress_generation_id", text}, {"ordered_endpoint_fingerprint", text}, {"switch_operation_id", text},
          {"duration_ms", 123456}, {"connect_ms", 321}, {"first_byte_down_ms", 654}, {"bytes_up", 9007199254740991ULL},
          {"bytes_down", 9007199254740991ULL}, {"close_unix_ms", 1766000000000 + i}, {"close_reason", text},
          {"route_reason", text}, {"close_reason_raw", text}, {"outbound_tag", text}, {"user", text},
          {"dropped_key", text}};
}

void buildBatchLargestSummaries(benchmark::State& state) {
  json doc = {{"pending", 200}, {"dropped", 12}, {"flows", json::array()}};
  for (int i = 0; i < 200; ++i) doc["flows"].push_back(largestSummary(i));
  const std::string text = doc.dump();
  kq::FlowBatchContext context;
  context.accountScope = std::string(32, 'c');
  context.alreadyAcknowledged = [](const std::string&) { return false; };
  context.acknowledgementAvailable = true;
  context.source = kq::flowBatchSource("1.4.2", "0.9.1", "linux-x86_64");
  std::vector<double> builds, encodes, parses;
  std::size_t events = 0, bodyBytes = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    auto batch = kq::buildBatch(text, context);
    const double build = secondsSince(start);
    if (!batch) {
      state.SkipWithError("no batch built");
      return;
    }
    const json body = batch->uploadBody();
    start = Steady::now();
    const std::string encoded = body.dump();
    const double encode = secondsSince(start);
    benchmark::DoNotOptimize(encoded.data());
    start = Steady::now();
    benchmark::DoNotOptimize(json::parse(text));
    parses.push_back(secondsSince(start));
    events = batch->events.size();
    bodyBytes = encoded.size();
    state.SetIterationTime(build);
    builds.push_back(build);
    encodes.push_back(encode);
  }
  const double ratio = median(builds) / std::max(median(encodes), 1e-9);
  state.counters["document_kib"] = static_cast<double>(text.size()) / 1024;
  state.counters["events"] = static_cast<double>(events);
  state.counters["body_kib"] = static_cast<double>(bodyBytes) / 1024;
  state.counters["build_median_ms"] = median(builds) * 1e3;
  state.counters["encode_median_ms"] = median(encodes) * 1e3;
  state.counters["document_parse_median_ms"] = median(parses) * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = kBuildBatchTargetRatio;
  if (ratio > kBuildBatchTargetRatio) state.SetLabel("over target");
}
BENCHMARK(buildBatchLargestSummaries)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
