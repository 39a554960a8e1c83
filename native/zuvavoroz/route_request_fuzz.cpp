// The route helper's arguments come from whoever runs it: each input is a NUL-separated argument
// vector, and the verdict on it must never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/zuvavoroz/route_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  (void)zuv::refuseRouteRequest(args);
  return 0;
}
