#include "tools/test_support/process_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kq::test {
namespace {

namespace fs = std::filesystem;

// A /proc file of a process that ends while it is read fails the read (ESRCH): that process is gone.
std::string readFile(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The socket inodes `pid` holds open ("socket:[inode]" links in its fd folder).
std::set<std::string> socketInodesOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code failed;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", failed), end; !failed && it != end;
       it.increment(failed)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    if (!unreadable && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// A killed multi-threaded process shows its leader as a zombie while its other threads still tear
// down and hold its files (listening sockets among them): it is gone once no thread is left running.
bool anyThreadRunning(pid_t pid) {
  std::error_code failed;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string text = readFile(it->path() / "stat");
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X')
      return true;
  }
  return false;
}

}  // namespace

std::optional<ProcStat> procStat(pid_t pid) {
  const std::string text = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  const char state = text[close + 2];
  if ((state == 'Z' || state == 'X') && !anyThreadRunning(pid)) return std::nullopt;
  ProcStat stat{text.substr(open + 1, close - open - 1), 0};
  stat.parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return stat;
}

std::map<pid_t, std::string> descendantsOf(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (const auto stat = procStat(pid)) all[pid] = *stat;
  }
  std::map<pid_t, std::string> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [pid, stat] : all)
      if (stat.parent == parent && found.emplace(pid, stat.comm).second) parents.push_back(pid);
  }
  return found;
}

std::set<int> listeningTcpPortsOf(pid_t pid) {
  const std::set<std::string> inodes = socketInodesOf(pid);
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || !inodes.count(inode)) continue;  // 0A: LISTEN
      ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
  }
  return ports;
}

std::vector<std::string> listeningUnixPathsOf(pid_t pid) {
  const std::set<std::string> inodes = socketInodesOf(pid);
  std::vector<std::string> paths;
  std::istringstream lines(readFile(fs::path("/proc") / std::to_string(pid) / "net" / "unix"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
    fields >> path;
    const bool listening = std::strtoul(flags.c_str(), nullptr, 16) & 0x10000;  // __SO_ACCEPTCON
    if (listening && inodes.count(inode)) paths.push_back(path);
  }
  return paths;
}

}  // namespace kq::test
