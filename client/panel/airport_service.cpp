
/*
 * Obtains the airport's configuration through the v3 bootstrap, holds it and tells listeners when
 * one is set. initialize, refresh and reload lead to bootstrapV3, which repeats bootstrapV3Once on
 * a cold start; an attempt fetches, writes the cache, adds the provider contract and installs the
 * result through setConfig. bootstrapRequestCounter_ numbers the attempts and configGeneration_
 * marks changes installed here, and code resuming after a co_await compares them before it touches
 * shared state. A transient failure before the first configuration may be bridged by the stored
 * record; other failures end in recordBootstrapFailure. In legacy mode the bootstrap does not run.
 */
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/address_hint_http_client.h"
#include "client/net/api_reality_service.h"
#include "client/net/api_domain_manager.h"
#include "client/net/deployment_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/panel/airport_service.h"
#include "client/panel/panel_settings.h"
#include "client/panel/provider_selection.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Decides about retries, the cache fallback and keeping a configuration after a failed refresh. No
// kind at all counts as not transient, and so does noTrustedOrigin, although callers see that one
// as a network error too.
bool isTransient(std::optional<ClientBootstrapFailure> kind) {
  return kind == ClientBootstrapFailure::timeout || kind == ClientBootstrapFailure::unavailable ||
         kind == ClientBootstrapFailure::transport;
}

std::string failureType(const std::exception_ptr& failure) { return ErrorCategory::of(failure).type(); }

void log(const std::string& text) { appLog("[AirportService] " + text); }

}  // namespace

// Folds the detailed bootstrap failures into the few errors a caller can tell apart; a kind not
// listed becomes fetchFailed.
AirportConfigError airportConfigErrorFromBootstrapFailure(ClientBootstrapFailure failure) {
  switch (failure) {
    case ClientBootstrapFailure::invalidScope:
    case ClientBootstrapFailure::scopeMismatch:
    case ClientBootstrapFailure::airportNotFound:
      return AirportConfigError::invalidAirportId;
    case ClientBootstrapFailure::airportInactive:
      return AirportConfigError::airportDisabled;
    case ClientBootstrapFailure::timeout:
    case ClientBootstrapFailure::unavailable:
    case ClientBootstrapFailure::transport:
    case ClientBootstrapFailure::noTrustedOrigin:
      return AirportConfigError::networkError;
    default:
      return AirportConfigError::fetchFailed;
  }
}

std::optional<ClientBootstrapTransportMode> clientBootstrapTransportModeFrom(std::string_view setting) {
  return enumFromWire<ClientBootstrapTransportMode>(setting);
}

std::optional<ClientBootstrapTransportMode> clientBootstrapTransportModeFromBuild() {
  return clientBootstrapTransportModeFrom(panel_settings::kClientBootstrapTransportMode);
}

AirportService::AirportService(SecureStorage& store, Clock& clock, Options options)
    : store_(store),
      clock_(clock),
      transportMode_(options.transportMode),
      defaultAirportId_(std::move(options.defaultAirportId)),
      bootstrap_(std::move(options.bootstrap)),
      resolveProviderSelection_(std::move(options.resolveProviderSelection)),
      retryDelays_(std::move(options.retryDelays)),
      currentDeviceId_(std::move(options.currentDeviceId)),
      cacheAccountMap_(std::move(options.cacheAccountMap)),
      initializeApiDomains_(std::move(options.initializeApiDomains)),
      initGuard_([this] { return initialize(); }, [](const AirportLoadResult&) { return false; }) {}

namespace {
// A function-local static is built on first use, so the listener can be set before instance() has
// created the service.
AirportService::ConfigListener& processWideConfigListener() {
  static AirportService::ConfigListener listener;
  return listener;
}
}  // namespace

// Has an effect only before the first call of instance(), which copies the listener into the
// service once; setting another one later changes nothing there.
void AirportService::setProcessWideConfigListener(ConfigListener listener) {
  processWideConfigListener() = std::move(listener);
}

AirportService& AirportService::instance() {
  static AirportService instance(SecureStorage::instance(), Clock::system(), [] {
    Options options;
    options.defaultAirportId = DeploymentSettings::current().defaultAirportId;
    options.bootstrap.candidateOrigins = DeploymentSettings::current().bootstrapOrigins;
    options.bootstrap.httpClients =
        AddressHintHttpClient::factory(PlatformHttpClientDefaults::instance(), ApiRealityService::instance());
    options.resolveProviderSelection = [](std::optional<ordered_json> contract, std::string airportId,
                                          std::string installationId) {
      return resolveProviderSelection(ZuvavOroz::instance(), Clock::system(), std::move(contract),
                                      std::move(airportId), std::move(installationId));
    };
    options.initializeApiDomains = [](std::vector<std::string> domains) {
      return ApiDomainManager::instance().initialize(std::move(domains));
    };
    return options;
  }());
  // The static initializer runs once, even with concurrent first calls, so the process-wide
  // listener is not added again each time instance() is called.
  static const bool listening = [] {
    if (processWideConfigListener()) instance.addConfigListener(processWideConfigListener());
    return true;
  }();
  (void)listening;
  return instance;
}

// An empty runtime id counts as unset, so the default applies. The answer can change while a
// request is running, which is why attempts remember the id they began with.
std::string AirportService::airportId() const {
  return runtimeAirportId_ && !runtimeAirportId_->empty() ? *runtimeAirportId_ : defaultAirportId_;
}

// Ids count upward and are not reused after a removal, so removing with an old id cannot hit a
// newer listener.
int AirportService::addConfigListener(ConfigListener listener) {
  listeners_.emplace(++nextListener_, std::move(listener));
  return nextListener_;
}

void AirportService::removeConfigListener(int id) { listeners_.erase(id); }

// Replaces the value and tells the listeners at once, in order of registration. It does not touch
// configGeneration_ or trustedOrigin_; the callers in this file set those first so that a listener
// already sees them.
void AirportService::setConfig(AirportConfig config) {
  config_ = std::move(config);
  configLoaded_ = true;
  // A listener may remove itself while it is told.
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) listener(*config_);
}

// Repeats the provider selection once a device id is known, without fetching the configuration
// again. An empty result means that there was nothing to do or that the state changed meanwhile;
// otherwise an event name and detail come back for both success and fallback.
QCoro::Task<std::optional<ProviderReselection>> AirportService::reselectProviderWithDeviceId(std::optional<std::string> deviceId) {
  const std::string installation = trimmed(deviceId.value_or(""));
  if (transportMode_ == ClientBootstrapTransportMode::legacy || !configLoaded_ || !config_ ||
      config_->airportId != airportId() || installation.empty() || !config_->providerV3Contract)
    co_return std::nullopt;
  // A missing map, a missing key and a value that is not a string all read as empty text, so the
  // comparisons below simply fail for them.
  const auto text = [](const std::optional<ordered_json>& map, const char* key) {
    const ordered_json& value = map ? valueAt(*map, key) : valueAt(ordered_json(), key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  // Only a selection that fell back to v2 because the installation was unknown is worth repeating;
  // with any other reason a device id is no new information.
  if (text(config_->providerApiSelection, "decision") != "use_v2" ||
      text(config_->providerApiSelection, "reason_code") != "provider_v3_installation_identity_unknown")
    co_return std::nullopt;

  const AirportConfig before = *config_;
  // Uses the present counter without raising it: this selection does not make a running bootstrap
  // stale, but a bootstrap started later makes this one stale.
  const Attempt attempt{bootstrapRequestCounter_, airportId()};
  ordered_json next;
  try {
    next = co_await resolveProviderSelection_(before.providerV3Contract, attempt.airportId, installation);
  } catch (...) {
    co_return ProviderReselection{"security.provider_v3_reselect.fallback",
                                  "error=" + ErrorCategory::of(std::current_exception()).label()};
  }
  // The resolver call may suspend, so the result is used only if the configuration is still equal
  // to the copy it was computed from.
  if (!config_ || *config_ != before || !isCurrent(attempt)) co_return std::nullopt;
  const std::string decision = text(next, "decision");
  const std::string reason = text(next, "reason_code");
  // Anything but use_v3 is reported and the held selection stays as it was.
  if (decision != "use_v3")
    co_return ProviderReselection{"security.provider_v3_reselect.fallback",
                                  "provider_api=" + decision + " reason=" + reason};
  AirportConfig updated = before;
  updated.providerApiSelection = std::move(next);
  // Raised before the listeners run, so they meet the new generation together with the new
  // selection.
  ++configGeneration_;
  setConfig(std::move(updated));
  co_return ProviderReselection{"security.provider_v3_reselect.ready", "provider_api=use_v3 reason=" + reason};
}

// Gives out the origin only alongside a loaded configuration of the present airport; after a
// switch to another airport id it returns nothing until that airport's configuration is in place.
std::optional<std::string> AirportService::trustedApiOrigin() const {
  if (transportMode_ == ClientBootstrapTransportMode::legacy || !configLoaded_ || !config_ ||
      config_->airportId != airportId())
    return std::nullopt;
  return trustedOrigin_;
}

QCoro::Task<AirportLoadResult> AirportService::initGuarded() { return initGuard_.get(); }

QCoro::Task<AirportLoadResult> AirportService::initialize() {
  if (transportMode_ == ClientBootstrapTransportMode::legacy) {
    // The legacy configuration fetch is not part of this program.
    log("Legacy configuration fetch not available");
    co_return AirportLoadResult{false, AirportConfigError::fetchFailed};
  }
  co_return co_await bootstrapV3(false);
}

// The outcome is not returned, but a forced run can have a visible effect on failure: unless the
// failure is transient and the origin still accepted, the held configuration is dropped.
QCoro::Task<void> AirportService::refresh() {
  if (transportMode_ == ClientBootstrapTransportMode::legacy) co_return;
  co_await bootstrapV3(true);
}

QCoro::Task<AirportLoadResult> AirportService::reload() {
  if (transportMode_ == ClientBootstrapTransportMode::legacy) co_return co_await initialize();
  log("Reloading config (v3 public bootstrap)");
  co_return co_await bootstrapV3(true);
}

// Dumping a JSON array quotes and escapes the parts, so their boundaries stay clear: owner "a"
// with value "b" gives ["X","a","b"] for airport X, which no other split can produce. A missing
// owner and an empty one share a key.
std::string AirportService::airportScopedKey(const std::optional<std::string>& ownerScope,
                                             const std::string& value) const {
  return ordered_json::array({airportId(), ownerScope.value_or(""), value}).dump();
}

QCoro::Task<AirportLoadResult> AirportService::bootstrapV3(bool force) {
  // The destructor lowers the count on every way out, including an exception or a coroutine
  // destroyed while suspended.
  struct InFlight {
    int& count;
    ~InFlight() { --count; }
  };
  ++bootstrapsInFlight_;
  const InFlight inFlight{bootstrapsInFlight_};
  // Taken before the first attempt, because retries are meant for a start with nothing to show; a
  // failed refresh of a held configuration is not repeated.
  const bool coldStart = configGeneration_ == 0 && !config_;
  AirportLoadResult result = co_await bootstrapV3Once(force);
  // Each delay allows one more attempt, so two delays mean at most three. A configuration taken
  // from the cache counts as ok and ends the loop as well.
  for (std::size_t retry = 0; coldStart && !result.ok && retry < retryDelays_.size(); ++retry) {
    if (!isTransient(lastBootstrapFailure_) || configGeneration_ != 0 || config_) break;
    const auto delay = retryDelays_[retry];
    log("V3 bootstrap " + std::string(enumName(*lastBootstrapFailure_)) + "; cold-start retry " +
        std::to_string(retry + 1) + "/2 in " + std::to_string(delay.count()) + "ms");
    co_await clock_.sleep(delay);
    // Another call may have installed a configuration during the sleep, and a further attempt
    // would then be needless.
    if (configGeneration_ != 0 || config_) break;
    result = co_await bootstrapV3Once(force);
  }
  co_return result;
}

// An attempt is overtaken as soon as a newer one starts or the airport id changes; this must be
// asked again after each suspension, before writing shared state.
bool AirportService::isCurrent(const Attempt& attempt) const {
  return bootstrapRequestCounter_ == attempt.number && airportId() == attempt.airportId;
}

AirportLoadResult AirportService::discardStale() const {
  log("V3 bootstrap result discarded (stale)");
  return AirportLoadResult{false, AirportConfigError::fetchFailed};
}

// Runs one numbered attempt. Raising the counter makes attempts still running stale, so their late
// results are discarded and the newest request wins.
QCoro::Task<AirportLoadResult> AirportService::bootstrapV3Once(bool force) {
  const Attempt attempt{++bootstrapRequestCounter_, airportId()};
  // Remembered so that a failure can tell whether a configuration was installed while this attempt
  // was waiting.
  const std::int64_t generation = configGeneration_;
  std::optional<BootstrapClient> client;
  // co_await is not allowed inside a catch handler, so the handlers only copy the exception out
  // and the cache work follows after the try block. The client is declared outside for the same
  // reason.
  std::optional<ClientBootstrapException> bootstrapFailure;
  std::optional<AirportBootstrapUnsupportedException> unsupported;
  std::exception_ptr otherFailure;
  try {
    client.emplace(BootstrapClient::forService(*this));
    BootstrapResult fetched = co_await client->fetch(attempt.airportId);
    // The result must belong to the newest attempt, come from an origin the client accepts and
    // name the airport that was asked for.
    if (!isCurrent(attempt) || !client->isTrustedOrigin(fetched.origin) ||
        fetched.config.airportId != attempt.airportId)
      co_return discardStale();
    // Saved before the contract step, so the record is there even if enrichment is slow or fails,
    // and it does not hold the selection made below.
    co_await saveBootstrapCache(attempt, fetched.config, fetched.origin);
    if (!isCurrent(attempt)) co_return discardStale();
    AirportConfig enriched = co_await enrichWithContract(fetched.config, *client, fetched.origin, attempt.airportId);
    if (!isCurrent(attempt)) co_return discardStale();
    lastBootstrapFailure_.reset();
    usesFallbackBootstrap_ = false;
    // Everything fenced on the generation starts over only when something really changed.
    if (!config_ || *config_ != enriched || trustedOrigin_ != fetched.origin) ++configGeneration_;
    // Set ahead of setConfig so that a listener calling trustedApiOrigin() gets the origin of the
    // configuration it is told about.
    trustedOrigin_ = fetched.origin;
    setConfig(std::move(enriched));
    co_return AirportLoadResult{true, std::nullopt};
  } catch (const ClientBootstrapException& e) {
    bootstrapFailure = e;
  } catch (const AirportBootstrapUnsupportedException& e) {
    unsupported = e;
  } catch (...) {
    otherFailure = std::current_exception();
  }

  // This path and the next pass no failure kind, which counts as not transient: a forced refresh
  // failing this way gives up the held configuration.
  if (unsupported)
    co_return recordBootstrapFailure(unsupported->error(), unsupported->detail(), generation, force,
                                     isCurrent(attempt), std::nullopt);
  if (otherFailure)
    co_return recordBootstrapFailure(AirportConfigError::fetchFailed, ErrorCategory::of(otherFailure).label(),
                                     generation, force, isCurrent(attempt), std::nullopt);

  const ClientBootstrapFailure kind = bootstrapFailure->failure();
  // The stored record is used only when nothing was ever installed and the failure is transient; a
  // definite refusal must not be covered up by old data.
  if (isCurrent(attempt) && generation == 0 && !config_ && isTransient(kind)) {
    const auto cached = co_await loadBootstrapCache(attempt, *client);
    // Reading the store suspends, so all conditions are checked again before the cached value is
    // installed.
    if (cached && isCurrent(attempt) && configGeneration_ == generation && !config_) {
      // The failure kind is kept although the load succeeds, and the flag beside it marks that the
      // configuration came from the cache.
      lastBootstrapFailure_ = kind;
      usesFallbackBootstrap_ = true;
      ++configGeneration_;
      trustedOrigin_ = cached->origin;
      setConfig(cached->config);
      co_return AirportLoadResult{true, std::nullopt};
    }
  } else if (isCurrent(attempt) &&
             (kind == ClientBootstrapFailure::airportInactive || kind == ClientBootstrapFailure::airportNotFound)) {
    // An airport reported inactive or not found loses its record, so a later start without network
    // cannot bring it back.
    co_await deleteBootstrapCache(attempt);
  }
  co_return recordBootstrapFailure(airportConfigErrorFromBootstrapFailure(kind),
                                   bootstrapFailure->detail().value_or(""), generation, force, isCurrent(attempt), kind);
}

// Asks a newly made client, so the answer follows the present settings; a service that does not
// support the bootstrap counts as not accepting the origin.
bool AirportService::isStillTrusted(const std::string& origin) const {
  try {
    return BootstrapClient::forService(*this).isTrustedOrigin(origin);
  } catch (const AirportBootstrapUnsupportedException&) {
    return false;
  }
}

// Clears the three fields together so that no origin survives without its configuration. Listeners
// are not told, and configGeneration_ keeps its value.
void AirportService::dropConfig() {
  config_.reset();
  configLoaded_ = false;
  trustedOrigin_.reset();
}

AirportLoadResult AirportService::recordBootstrapFailure(AirportConfigError error, const std::string& detail,
                                                         std::int64_t generation, bool force, bool current,
                                                         std::optional<ClientBootstrapFailure> kind) {
  // A stale attempt, or one overtaken by a newly installed configuration, is logged and returned
  // but leaves the shared state alone.
  if (current && configGeneration_ == generation) {
    lastBootstrapFailure_ = kind;
    // A transient failure of a refresh keeps a configuration that still belongs to this airport and
    // a still-trusted origin; any other failure of a refresh leaves the service without one.
    const bool keep = isTransient(kind) && configLoaded_ && config_ && config_->airportId == airportId() &&
                      trustedOrigin_ && isStillTrusted(*trustedOrigin_);
    if (force && config_ && !keep) dropConfig();
  }
  log("V3 bootstrap failed: " + std::string(enumName(error)) + " (" + detail + ")");
  return AirportLoadResult{false, error};
}

// Runs store changes one at a time and skips outdated ones. The number is taken before waiting for
// the lock: if operation 1 holds it while 2 and 3 wait, 2 finds the counter at 3 and returns, and
// 3 runs.
QCoro::Task<void> AirportService::runCacheOperation(Attempt attempt, std::function<QCoro::Task<void>()> operation) {
  if (!isCurrent(attempt)) co_return;
  const std::uint64_t number = ++cacheOperationCounter_;
  auto turn = co_await cacheChain_.lock();
  // A newer save or delete supersedes this one; a stale attempt never writes.
  if (number != cacheOperationCounter_ || !isCurrent(attempt)) co_return;
  co_await operation();
}

QCoro::Task<void> AirportService::saveBootstrapCache(Attempt attempt, AirportConfig config, std::string origin) {
  // The airport id, version and origin are stored beside the configuration because
  // loadBootstrapCache checks all three before it accepts the record.
  ordered_json record{{"version", 1}, {"airport_id", attempt.airportId}, {"trusted_origin", origin},
                      {"config", config.toJson()}};
  std::function<QCoro::Task<void>()> save = [this, record]() { return store_.writeJson(kBootstrapCacheKey, record); };
  // A failed save is only logged; the fetched configuration is still installed, just without a
  // fallback for the next start.
  try {
    co_await runCacheOperation(attempt, save);
  } catch (...) {
    log("V3 bootstrap cache save failed: " + failureType(std::current_exception()));
  }
}

// Shares the numbering with saves, so a delete requested after a waiting save cancels that save
// instead of being undone by it.
QCoro::Task<void> AirportService::deleteBootstrapCache(Attempt attempt) {
  std::function<QCoro::Task<void>()> remove = [this]() { return store_.remove(kBootstrapCacheKey); };
  try {
    co_await runCacheOperation(attempt, remove);
  } catch (...) {
    log("V3 bootstrap cache delete failed: " + failureType(std::current_exception()));
  }
}

// Returns nothing for a missing, mismatched or unreadable record; errors are logged here, so the
// caller goes on to report the original bootstrap failure.
QCoro::Task<std::optional<AirportService::CachedBootstrap>> AirportService::loadBootstrapCache(
    Attempt attempt, const BootstrapClient& client) {
  try {
    const auto record = co_await store_.readJsonMap(kBootstrapCacheKey);
    if (!isCurrent(attempt) || !record) co_return std::nullopt;
    const ordered_json& origin = valueAt(*record, "trusted_origin");
    const ordered_json& config = valueAt(*record, "config");
    // The origin is tested against the present client because the accepted origins may differ from
    // those at the time of saving.
    if (valueAt(*record, "airport_id") != attempt.airportId || valueAt(*record, "version") != 1 ||
        !origin.is_string() || !client.isTrustedOrigin(origin.get<std::string>()) || !config.is_object())
      co_return std::nullopt;
    AirportConfig parsed = AirportConfig::fromJson(config);
    // The id inside the configuration is checked too, since the one beside it in the record is a
    // separate field and could disagree.
    if (parsed.airportId != attempt.airportId) co_return std::nullopt;
    co_return CachedBootstrap{std::move(parsed), origin.get<std::string>()};
  } catch (...) {
    log("V3 bootstrap cache ignored: " + failureType(std::current_exception()));
  }
  co_return std::nullopt;
}

// Enrichment is optional: without a contract, or when a step throws, the plain configuration comes
// back and the bootstrap still succeeds.
QCoro::Task<AirportConfig> AirportService::enrichWithContract(AirportConfig config, BootstrapClient& client,
                                                              std::string origin, std::string airportId) {
  try {
    auto contract = co_await client.fetchContract(origin, airportId);
    if (!contract) {
      log("V3 client contract unavailable; mutations stay unnegotiated");
      co_return config;
    }
    // A missing device id is passed on as empty text; if the resolver then answers with the
    // unknown-installation fallback, reselectProviderWithDeviceId can repeat the choice later.
    const std::string deviceId = (co_await store_.read("device_id")).value_or("");
    const ordered_json selection = co_await resolveProviderSelection_(contract, config.airportId, deviceId);
    // Goes through the JSON form so that fromJson checks the two added values; a wrong type throws
    // and ends in the handler below with the configuration unchanged.
    ordered_json json = config.toJson();
    json["provider_v3_contract"] = *contract;
    json["provider_api_selection"] = selection;
    AirportConfig enriched = AirportConfig::fromJson(json);
    log("V3 client contract published: provider_api=" + toStringOrNull(valueAt(selection, "decision")).value_or(""));
    co_return enriched;
  } catch (...) {
    log("V3 client contract enrichment skipped: " + failureType(std::current_exception()));
  }
  co_return config;
}

}  // namespace kq
