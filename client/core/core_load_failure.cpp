/*
 * Reduces a failed core load to a short reason and keeps the paths in log lines short.
 * loadFailureReason() takes an error number or symbol name out of the error text, and
 * loadFailureReasonText() joins it to the stage's wire name. The functions work only on the paths
 * and strings they are given and never touch the disk.
 */
#include "client/core/core_load_failure.h"

#include <regex>

namespace kq {

std::vector<std::filesystem::path> libraryCandidateDirs(const std::filesystem::path& executableDir) {
  return {executableDir / "data" / "dravi-rt", executableDir / "data" / "plomtar_assets" / "assets" / "bin" / "linux",
          executableDir / "data" / "plomtar_assets" / "assets" / "bin", executableDir};
}

std::string libraryPathForLog(const std::filesystem::path& path, const std::filesystem::path& executableDir) {
  if (path.is_relative()) return path.lexically_normal().string();
  // The comparison is lexical, so symlinks are not resolved. With /opt/b as the folder,
  // /opt/b/data/x.so gives data/x.so, while /usr/x.so gives ../../usr/x.so and is cut to x.so.
  std::filesystem::path relative = path.lexically_normal().lexically_relative(executableDir.lexically_normal());
  bool escapes = relative.empty();
  for (const auto& part : relative) escapes = escapes || part == "..";
  if (!escapes && !relative.is_absolute()) return relative.string();
  return path.filename().string();
}

std::optional<std::string> sanitizeLoadFailureDetail(const std::string& text) {
  std::string out;
  // The unsigned type matters because std::tolower() is undefined for negative values. Each byte
  // yields one character: "Bad.Name" becomes "bad_name", and a two-byte letter becomes two
  // underscores.
  for (unsigned char c : text) {
    char lower = static_cast<char>(std::tolower(c));
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-';
    out.push_back(keep ? lower : '_');
  }
  // Returning none keeps the reason text from ending in a bare colon.
  if (out.empty()) return std::nullopt;
  if (out.size() > 64) out.resize(64);
  return out;
}

NativeCoreLoadFailure loadFailureReason(NativeCoreLoadStage stage, const std::string& errorText) {
  if (stage == NativeCoreLoadStage::libraryOpenFailed) {
    static const std::regex kCode(R"(error code:?\s*(-?\d{1,10}))", std::regex::icase);
    std::smatch match;
    // "error code: 126" gives os_error_126; a text without a number leaves the stage alone as the
    // reason.
    if (std::regex_search(errorText, match, kCode)) return {stage, "os_error_" + match[1].str()};
    return {stage, std::nullopt};
  }
  if (stage == NativeCoreLoadStage::requiredSymbolMissing) {
    static const std::regex kSymbol(R"(symbol '([A-Za-z0-9_]{1,64})')");
    std::smatch match;
    if (std::regex_search(errorText, match, kSymbol)) return {stage, sanitizeLoadFailureDetail(match[1].str())};
    // Without a readable symbol name the stage changes too, so the result is not reported as a
    // missing symbol.
    return {NativeCoreLoadStage::initializationFailed, "bind_error"};
  }
  return {stage, std::nullopt};
}

std::string loadFailureReasonText(const NativeCoreLoadFailure& failure) {
  std::string code(enumWire(failure.stage));
  return failure.detail ? code + ":" + *failure.detail : code;
}

}  // namespace kq
