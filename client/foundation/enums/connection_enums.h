/*
 * Declares the value sets for connection failures, port checks and recovery through two macros,
 * with no logic of its own. Inserting or moving a value shifts the position of those after it, so
 * code or data that relies on positions has to change with it.
 */
#pragma once
// Connection: failure kinds, port owners and pre-checks, start-up recovery.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

// Related kinds are not always neighbours: linuxSystemProxyRestoreFailed stands last, far from the
// other two proxy restore kinds, so a range test over positions would miss it. Adding at the end
// leaves existing positions as they are.
KQ_ENUM(ConnectionFailureKind,
        unknown, cleanupPending, macTunCleanupUnconfirmed, macTunHelperUnavailable, localPortInUse,
        startupRecoveryRequired, systemProxyRestoreFailed, windowsSystemProxyRestoreFailed, coreUnavailable,
        coreSignatureUnverifiable, corePanic, coreDead, engineState, coreHostUnreachable, coreStartTimeout,
        hostPreparationFailed, nodeConfiguration, capabilityMissing, routeFailed, authOrPolicy,
        realityHandshake, realityRejected, realityTimeout, clockSkew, tlsHandshake, handshake,
        warmupTimeout, connectTimeout, connectFlowTimeout, dnsFailure, noNetwork, connectionRefused,
        connectionReset, listenerFailed, vpnPermissionDenied, vpnEstablishmentTimeout, vpnEstablishRefused,
        vpnTunStartFailed, vpnServiceFailed, tunUnavailable, tunRouteFailure, tunDnsFailure,
        tunDataPlaneFailure, tunResourceGuard, chainCoreUnsupported, chainExitUnavailable,
        chainIntentUnverified, chainEntryProtocolUnsupported, chainExitProtocolUnsupported,
        routingRegexUnsupported, routingRegexBudgetExceeded, openWrtTunUnavailable, openWrtDataPlaneFailure,
        ruleMetadataUnavailable, ruleContractIncompatible, ruleBusinessError, blockRuleUnavailable,
        activationUnclassified, activationBeginTransition, activationRoutingCleanup,
        activationSubscriptionCleanup, activationAuthCleanup, activationAttemptJournal,
        activationRollbackFailed, activationStopFailed, linuxSystemProxyRestoreFailed);
KQ_ENUM(CleanupPendingUiAction, presentReconnecting, presentDisconnecting, completeDisconnect, hold);
KQ_ENUM(LateLanePoolConnection, idle, settling, connected);
// Values and texts pair up by place, so a new value needs its text at the same place in the second
// list. The text may differ from the name: self is stored as "self_current".
KQ_WIRE_ENUM(PortOwnerClass, (self, selfStale, external, unknown),
             "self_current", "self_stale", "external", "unknown");
KQ_ENUM(PortPreflightOutcome, ready, autoPorted, inUse, bindError, aborted);
KQ_ENUM(WindowsTunPreflightStatus, ready, needsAdmin, arm64Unsupported, wintunDriverMissing, notApplicable,
        unavailable);  // unavailable: the platform has no TUN at all (Linux, macOS)
KQ_ENUM(RecoveryConnectResult, cancelled, cleanupPending, connected, failed);
KQ_ENUM(RecoveryBudgetAction, fastRetry, slowRetry, giveUp);
KQ_ENUM(TunIpv6LeakGuardRequest, applied, unsupported, failed);

}  // namespace kq
