#pragma once
// Turns engine JSON into the engine's own serialised messages with the engine program itself
// ("convert pb"), so that outbounds and rules reach a running engine exactly as the engine would
// have built them from its configuration file. The result travels through a FIFO in a private
// folder: the converted settings, credentials included, never touch a disk.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/zuvavoroz/child_process.h"

namespace zuv {

struct ConvertedConfig {
  std::map<std::string, std::string> outbounds;  // installed tag -> serialised OutboundHandlerConfig
  std::optional<std::string> router;            // serialised TypedMessage of the router's configuration
};

class EngineConverter {
 public:
  // `program`: the engine, by absolute path; `environment`: the engine's complete environment.
  // Starts the first converter run, which waits for its input.
  EngineConverter(std::string program, Environment environment);
  EngineConverter(EngineConverter&&) noexcept;
  ~EngineConverter();

  // Throws ConfigError with the engine's own reason, `secrets` redacted, when it refuses `config`.
  ConvertedConfig convert(const nlohmann::ordered_json& config, const std::vector<std::string>& secrets) const;

 private:
  struct Run;
  struct Spare;
  void prepare() const;

  std::string program_;
  Environment environment_;
  // The next run, started ahead: the engine program takes several times longer to start than to
  // convert (far longer on a busy machine), and a live change should not wait for that.
  std::unique_ptr<Spare> spare_;
};

}  // namespace zuv
