#pragma once
// What the start-up gate tells the user when the secure store or the client identity key could not
// be made ready: an issue class read from the failure's message. The messages are those of the
// store and of the V3 key operations; their wording is an interface, kept in one marker table.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

enum class StartupIssueClass { locked, network, clockSkew, keyRejected, keyJournal, identityStorage, other };

// "locked", "network", "clock_skew", "key_rejected", "key_journal", "identity_storage", "other".
std::string_view startupIssueClassText(StartupIssueClass issue);

// First match wins: the store's lock, the network, a clock skew rejection, another rejection, the
// key journal, the identity storage; anything else is "other".
StartupIssueClass classifyStartupIssue(std::string_view message);
StartupIssueClass classifyStartupIssue(const std::exception& error);
StartupIssueClass classifyStartupIssue(const std::exception_ptr& error);

// The panel's code of a rejected V3 key operation, none when the message names no rejection.
std::optional<std::int64_t> keyRejectionCode(std::string_view message);

bool isWaivedIdentityPending(std::string_view message);
bool isStorageAdoptionDeferred(std::string_view message);
bool isDeviceIdentityUnavailable(std::string_view message);
bool isStorageKeyUnavailable(std::string_view message);

}  // namespace kq
