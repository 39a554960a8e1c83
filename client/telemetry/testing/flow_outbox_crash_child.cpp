// The crash test's child: one store or acknowledgement on the flow observability outbox it is
// given, ending itself with SIGKILL at the named step of the write the way a crash or a power cut
// would. Without a step ("none") it finishes and prints "done".
//
//   flow_outbox_crash_child <outbox file> <key hex> <put|ack> <scope or payload id> <step|none>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

#include "client/foundation/errors/error_text.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/flow_outbox_file.h"

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: flow_outbox_crash_child <file> <key hex> <put|ack> <scope|payload id> <step|none>\n";
    return 64;
  }
  using Step = kq::FlowOutboxFile::Step;
  static const std::map<std::string, Step> steps{
      {"tmpWritten", Step::tmpWritten}, {"fileMovedToBak", Step::fileMovedToBak}, {"tmpMovedToFile", Step::tmpMovedToFile}};
  const std::string action = argv[3];
  const std::string arg = argv[4];
  kq::FlowOutboxFile::StepHook hook;
  if (auto it = steps.find(argv[5]); it != steps.end())
    hook = [at = it->second](Step s) {
      if (s == at) ::kill(::getpid(), SIGKILL);
    };
  kq::FlowOutboxFile outbox(argv[1], fromHex(argv[2]), hook);
  try {
    if (action == "put") {
      kq::FlowBatchContext context;
      context.accountScope = arg;
      const auto doc = R"({"flows":[{"flow_id":"0000000000000000000000000000000a","close_unix_ms":1},
                                    {"flow_id":"0000000000000000000000000000000b","close_unix_ms":2}]})";
      outbox.putPending(kq::validateFlowBatch(kq::buildBatch(doc, context)->toJson()));
    } else {
      outbox.acknowledge(arg);
    }
  } catch (const std::exception& e) {
    std::cout << "failed: " << kq::errorText(e) << "\n";
    return 1;
  }
  std::cout << "done\n";
  return 0;
}
