/*
 * Reads the engine's geo data files, which are protobuf messages, with a small parser of its own
 * and collects their category names, size and SHA-256. Both public readers go through readFile,
 * which walks nested messages by calling forEachField inside its own callbacks. A false from any
 * level travels up and marks the whole file as malformed.
 */
#include "native/zuvavoroz/geo_data.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>

namespace zuv {
namespace {

// Takes a protobuf varint off the front of `in`, lowest seven bits first; a set high bit means
// that more follows. AC 02 gives 0x2C + (2 << 7) = 300. Input that ends early, or a tenth byte
// that still has its high bit set, is refused.
bool varint(std::string_view& in, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Calls fn(field, payload) for each length-delimited field; skips varints. False on bad input.
template <typename Fn>
bool forEachField(std::string_view in, Fn fn) {
  while (!in.empty()) {
    uint64_t key = 0;
    uint64_t value = 0;
    if (!varint(in, key)) return false;
    // The low three bits are the wire type and the rest is the field number: 0x0A is field 1,
    // length-delimited.
    switch (key & 7) {
      case 0:
        if (!varint(in, value)) return false;
        break;
      case 2:
        // The length comes from the file, so it is checked against what is left before the view is
        // cut and advanced.
        if (!varint(in, value) || value > in.size()) return false;
        if (!fn(key >> 3, in.substr(0, value))) return false;
        in.remove_prefix(value);
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string lowerGeo(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

GeoFile readFile(const std::string& path, bool site) {
  GeoFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = "missing";
    return file;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  file.sizeBytes = static_cast<int64_t>(bytes.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  for (unsigned char byte : digest) {
    file.sha256.push_back(kHex[byte >> 4]);
    file.sha256.push_back(kHex[byte & 15]);
  }
  bool ok = forEachField(bytes, [&](uint64_t field, std::string_view entry) {
    if (field != 1) return true;
    std::string code;
    std::set<std::string> attributes;
    bool entryOk = forEachField(entry, [&](uint64_t inner, std::string_view value) {
      if (inner == 1) code = lowerGeo(value);
      if (site && inner == 2) {
        return forEachField(value, [&](uint64_t domainField, std::string_view attribute) {
          if (domainField == 3) {
            return forEachField(attribute, [&](uint64_t attrField, std::string_view key) {
              if (attrField == 1) attributes.insert(lowerGeo(key));
              return true;
            });
          }
          return true;
        });
      }
      return true;
    });
    // An entry without a code makes the whole file malformed, since its attributes would have no
    // name to hang on.
    if (!entryOk || code.empty()) return false;
    file.names.insert(code);
    for (const std::string& attribute : attributes) file.names.insert(code + "@" + attribute);
    return true;
  });
  if (!ok) {
    // Entries before the bad one have already added their names. The size and digest stay, so a
    // malformed file can still be identified.
    file.names.clear();
    file.error = "malformed";
    return file;
  }
  file.loaded = true;
  return file;
}

}  // namespace

GeoFile readGeoSite(const std::string& path) { return readFile(path, true); }
GeoFile readGeoIp(const std::string& path) { return readFile(path, false); }

}  // namespace zuv
