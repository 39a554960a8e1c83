#pragma once
// Whose chat cache is in use: the chat's account generation and the login generation when the
// scope was taken, and the owner digest that names the account (airport and user) on disk. Two
// scopes are equal when all three are; a cache step whose scope no longer equals the current one
// ends with UserDataSupersededException.
#include <cstdint>
#include <string>

namespace kq {

struct CsCacheScope {
  std::int64_t generation = 0;
  std::int64_t loginGeneration = 0;
  std::string ownerDigest;

  bool operator==(const CsCacheScope&) const = default;
};

// Lower-case hex SHA-256 of the compact JSON array [airport id, user id], e.g. ["a1","42"].
std::string csOwnerDigest(const std::string& airportId, const std::string& userId);

}  // namespace kq
