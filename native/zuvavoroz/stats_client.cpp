/*
 * Fetches the counters with one blocking gRPC call per query, through a stub made once in the
 * constructor.
 */
#include "native/zuvavoroz/stats_client.h"

#include <grpcpp/grpcpp.h>

#include "app/stats/command/command.grpc.pb.h"

namespace zuv {

namespace command = xray::app::stats::command;

struct StatsClient::Channel {
  std::unique_ptr<command::StatsService::Stub> stub;
};

StatsClient::StatsClient(int port) : channel_(std::make_unique<Channel>()) {
  channel_->stub = command::StatsService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Defined here, where Channel is complete: unique_ptr cannot delete an incomplete type.
StatsClient::~StatsClient() = default;

std::optional<std::map<std::string, int64_t>> StatsClient::query(std::chrono::milliseconds limit) const {
  grpc::ClientContext context;
  // gRPC wants a point in time, so the limit counts from here; a ClientContext serves a single
  // call, hence a new one per query.
  context.set_deadline(std::chrono::system_clock::now() + limit);
  command::QueryStatsRequest request;  // every counter, none reset
  command::QueryStatsResponse response;
  if (!channel_->stub->QueryStats(&context, request, &response).ok()) return std::nullopt;
  std::map<std::string, int64_t> stats;
  for (const command::Stat& stat : response.stat()) stats[stat.name()] = stat.value();
  return stats;
}

}  // namespace zuv
