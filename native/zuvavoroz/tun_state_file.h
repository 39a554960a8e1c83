#pragma once
// The record of what the desktop TUN put into the system: every device, route and rule, written
// before it is created and dropped after it is gone, so that after an unclean exit the next start
// removes exactly what was left and nothing of the user's own. Each write replaces the file whole
// (a new file, flushed, renamed over the old one), so a crash mid-write leaves one or the other.
#include <stdexcept>
#include <string>
#include <vector>

namespace zuv {

// One object, as the ip program names it: "ip <family> <object> add|del <operands...>".
struct TunObject {
  std::string family;  // "-4" or "-6"
  std::string object;  // "link", "address", "route" or "rule"
  std::vector<std::string> operands;
  bool operator==(const TunObject&) const = default;

  std::vector<std::string> addArgs() const;
  std::vector<std::string> deleteArgs() const;
};

class TunStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TunStateFile {
 public:
  explicit TunStateFile(std::string path) : path_(std::move(path)) {}

  // What the file records, oldest first; nothing when there is no file. A file that does not
  // parse throws: guessing what it held could remove what is not ours.
  std::vector<TunObject> load() const;
  // Throws TunStateError when the record cannot be made durable.
  void save(const std::vector<TunObject>& objects) const;
  void remove() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zuv
