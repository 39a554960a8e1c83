/*
 * Rewrites Windows path text into one canonical spelling and then takes it apart by string work
 * alone, without asking the file system. Callers run normalisedWindowsPath first: the parent, name
 * and chain functions search for backslashes and measure the root by position, so they rely on its
 * output form. A root keeps its trailing backslash and other paths have none, which is how the
 * functions tell where to stop.
 */
#include "client/system_route/win32/egress_private_files_paths.h"

#include <cctype>

namespace kq::win32 {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> splitComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // With nothing left to remove, ".." is dropped, so it can't climb into the root, which is kept
    // apart from these components.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (isSeparator(c))
      flush();
    else
      part += c;
  }
  // The last component has no separator after it, so the loop alone would lose it.
  flush();
  return parts;
}

// The root's length in a normalised path.
std::size_t rootLength(const std::string& normalised) {
  if (normalised.size() >= 3 && normalised[1] == ':') return 3;
  // "\\server\share\"
  const std::size_t server = normalised.find('\\', 2);
  if (server == std::string::npos) return normalised.size();
  // For "\\s\sh\a" the separators are found at 3 and 6, giving a root of 7 characters, "\\s\sh\".
  const std::size_t share = normalised.find('\\', server + 1);
  return share == std::string::npos ? normalised.size() : share + 1;
}

}  // namespace

std::optional<std::string> normalisedWindowsPath(std::string_view path) {
  std::string root;
  std::string_view rest;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && isSeparator(path[2])) {
    // The drive letter is raised so that "c:" and "C:" give the same text; the case of the rest is
    // kept.
    root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":\\";
    rest = path.substr(3);
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::vector<std::string> parts;
    std::string_view tail = path.substr(2);
    if (!tail.empty() && (tail[0] == '?' || tail[0] == '.') && (tail.size() == 1 || isSeparator(tail[1])))
      return std::nullopt;  // device and long-path forms are never taken
    // Server and share are the first two components, taken as they are.
    std::string server, share;
    std::size_t i = 0;
    while (i < tail.size() && !isSeparator(tail[i])) server += tail[i++];
    while (i < tail.size() && isSeparator(tail[i])) ++i;
    while (i < tail.size() && !isSeparator(tail[i])) share += tail[i++];
    // These two names bypass splitComponents, so dot names have to be refused here.
    if (server.empty() || share.empty() || server == "." || server == ".." || share == "." || share == "..")
      return std::nullopt;
    root = "\\\\" + server + "\\" + share + "\\";
    rest = tail.substr(i);
  } else {
    return std::nullopt;
  }
  std::string normalised = root;
  const std::vector<std::string> parts = splitComponents(rest);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The root already ends in a backslash, so one is added just between components.
    if (i > 0) normalised += '\\';
    normalised += parts[i];
  }
  return normalised;
}

std::string windowsParentPath(const std::string& normalised) {
  const std::size_t root = rootLength(normalised);
  if (normalised.size() <= root) return normalised;
  const std::size_t last = normalised.rfind('\\');
  // For "C:\a" the last backslash is at 2 and belongs to the root, so "C:\" is returned rather
  // than "C:".
  if (last == std::string::npos || last + 1 <= root) return normalised.substr(0, root);
  return normalised.substr(0, last);
}

std::string windowsFileName(const std::string& normalised) {
  const std::size_t root = rootLength(normalised);
  if (normalised.size() <= root) return {};
  return normalised.substr(normalised.rfind('\\') + 1);
}

std::vector<std::string> windowsPathChain(const std::string& normalised) {
  std::vector<std::string> chain;
  // The walk ends because a root is its own parent.
  for (std::string current = normalised;;) {
    chain.insert(chain.begin(), current);
    const std::string parent = windowsParentPath(current);
    if (parent == current) break;
    current = parent;
  }
  return chain;
}

}  // namespace kq::win32
