/*
 * Calls the running engine over its Unix socket through three gRPC stubs that share one channel.
 * Each call makes its own context, request and reply, then blocks until the answer or its
 * deadline, so calls share no message state. Changes return error text, empty on success; the
 * counter query gives nullopt on failure instead.
 */
#include "native/zuvavoroz/engine_api.h"

#include <grpcpp/grpcpp.h>

#include "app/proxyman/command/command.grpc.pb.h"
#include "app/router/command/command.grpc.pb.h"
#include "app/stats/command/command.grpc.pb.h"

namespace zuv {
namespace {

using namespace std::chrono_literals;

namespace stats = xray::app::stats::command;
namespace handlers = xray::app::proxyman::command;
namespace routing = xray::app::router::command;

// Handler and rule changes are quick in the engine; a stuck call must not hold a swap for long.
constexpr auto kChangeLimit = 3s;

// Callers read an empty string as success, so a failed status without a message must still yield
// text: code 14 gives "API call failed (gRPC status 14)".
std::string failure(const grpc::Status& status) {
  if (status.ok()) return {};
  std::string text = status.error_message();
  return text.empty() ? "API call failed (gRPC status " + std::to_string(status.error_code()) + ")" : text;
}

// The deadline is a fixed point in time, counted from here rather than from the send. Without one,
// a gRPC call may wait forever.
void limit(grpc::ClientContext& context, std::chrono::milliseconds within) {
  context.set_deadline(std::chrono::system_clock::now() + within);
}

}  // namespace

struct EngineApi::Channel {
  std::unique_ptr<stats::StatsService::Stub> stats;
  std::unique_ptr<handlers::HandlerService::Stub> handlers;
  std::unique_ptr<routing::RoutingService::Stub> routing;
};

EngineApi::EngineApi(const std::string& socketPath) : channel_(std::make_unique<Channel>()) {
  // Every session's engine is a new server at the same path: a connection that another channel made
  // (to an engine that has gone) is never taken over.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Connecting is left to the first call, so a missing socket shows up there and not in the
  // constructor.
  auto channel = grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), arguments);
  channel_->stats = stats::StatsService::NewStub(channel);
  channel_->handlers = handlers::HandlerService::NewStub(channel);
  channel_->routing = routing::RoutingService::NewStub(channel);
}

// Defined here because unique_ptr needs the complete Channel to delete it.
EngineApi::~EngineApi() = default;

std::optional<std::map<std::string, int64_t>> EngineApi::query(std::chrono::milliseconds within) const {
  grpc::ClientContext context;
  limit(context, within);
  stats::QueryStatsRequest request;  // every counter, none reset
  stats::QueryStatsResponse response;
  if (!channel_->stats->QueryStats(&context, request, &response).ok()) return std::nullopt;
  std::map<std::string, int64_t> values;
  for (const stats::Stat& stat : response.stat()) values[stat.name()] = stat.value();
  return values;
}

std::string EngineApi::addOutbound(const std::string& handler) const {
  handlers::AddOutboundRequest request;
  // Bytes that do not parse end here, before the engine is asked for anything.
  if (!request.mutable_outbound()->ParseFromString(handler)) return "converted outbound does not parse";
  grpc::ClientContext context;
  limit(context, kChangeLimit);
  handlers::AddOutboundResponse response;
  // A timeout also returns text, though the engine may still have applied the change.
  return failure(channel_->handlers->AddOutbound(&context, request, &response));
}

std::string EngineApi::removeOutbound(const std::string& tag) const {
  handlers::RemoveOutboundRequest request;
  request.set_tag(tag);
  grpc::ClientContext context;
  limit(context, kChangeLimit);
  handlers::RemoveOutboundResponse response;
  return failure(channel_->handlers->RemoveOutbound(&context, request, &response));
}

std::string EngineApi::replaceRules(const std::string& router) const {
  routing::AddRuleRequest request;
  if (!request.mutable_config()->ParseFromString(router)) return "converted routing does not parse";
  // True would add the rules to those in force instead of replacing them.
  request.set_shouldappend(false);
  grpc::ClientContext context;
  limit(context, kChangeLimit);
  routing::AddRuleResponse response;
  return failure(channel_->routing->AddRule(&context, request, &response));
}

}  // namespace zuv
