// The crash test's child: one put or ack on the operational error outbox journal it is given,
// ending itself with SIGKILL at the named step the way a crash or a power cut would. Without a
// step ("none") it finishes and prints "done".
//
//   operational_outbox_crash_child <journal file> <key hex> <put|ack|load> <event id> <step|none>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

#include "client/foundation/errors/error_text.h"
#include "client/telemetry/operational_outbox_file.h"

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: operational_outbox_crash_child <file> <key hex> <put|ack|load> <event id> <step|none>\n";
    return 64;
  }
  using Step = kq::OperationalOutboxFile::Step;
  static const std::map<std::string, Step> steps{
      {"putAppended", Step::putAppended},       {"ackAppended", Step::ackAppended},
      {"tmpWritten", Step::tmpWritten},         {"fileMovedToBak", Step::fileMovedToBak},
      {"tmpMovedToFile", Step::tmpMovedToFile}, {"overflowMoved", Step::overflowMoved}};
  const std::string action = argv[3];
  const std::string id = argv[4];
  const std::string stop = argv[5];
  kq::OperationalOutboxFile journal(argv[1], fromHex(argv[2]), [] { return std::int64_t{1700000000000}; });
  if (auto it = steps.find(stop); it != steps.end())
    journal.setStepHook([at = it->second](Step s) {
      if (s == at) ::kill(::getpid(), SIGKILL);
    });
  try {
    if (action == "put") {
      nlohmann::ordered_json event{{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", "operational_error"},
                                   {"event_data", {{"pad", std::string(15000, 'p')}}}};
      journal.put(kq::OperationalOutboxFile::validateEvent(event));
    } else if (action == "ack") {
      journal.ack(id);
    } else {
      journal.loadAll();
    }
  } catch (const std::exception& e) {
    std::cout << "failed: " << kq::errorText(e) << "\n";
    return 1;
  }
  std::cout << "done\n";
  return 0;
}
