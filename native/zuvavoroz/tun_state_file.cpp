#include "native/zuvavoroz/tun_state_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

void writeAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TunStateError("cannot write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

void syncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::vector<std::string> TunObject::addArgs() const {
  std::vector<std::string> args{family, object, "add"};
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

std::vector<std::string> TunObject::deleteArgs() const {
  std::vector<std::string> args{family, object, "del"};
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

std::vector<TunObject> TunStateFile::load() const {
  std::ifstream in(path_);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  json document = json::parse(text.str(), nullptr, false);
  auto refuse = [&] { return TunStateError(path_ + " is not a record of this core's TUN objects"); };
  if (!document.is_object() || !document.value("objects", json()).is_array()) throw refuse();
  std::vector<TunObject> objects;
  for (const json& entry : document["objects"]) {
    TunObject object;
    try {
      object.family = entry.at("family").get<std::string>();
      object.object = entry.at("object").get<std::string>();
      object.operands = entry.at("operands").get<std::vector<std::string>>();
    } catch (const json::exception&) {
      throw refuse();
    }
    bool known = (object.family == "-4" || object.family == "-6") &&
                 (object.object == "link" || object.object == "address" || object.object == "route" || object.object == "rule");
    if (!known) throw refuse();
    objects.push_back(std::move(object));
  }
  return objects;
}

void TunStateFile::save(const std::vector<TunObject>& objects) const {
  json document = {{"version", 1}, {"objects", json::array()}};
  for (const TunObject& object : objects) {
    document["objects"].push_back({{"family", object.family}, {"object", object.object}, {"operands", object.operands}});
  }
  std::string partial = path_ + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw TunStateError("cannot create " + partial + ": " + std::strerror(errno));
  try {
    writeAll(fd, document.dump(1) + "\n", partial);
    if (::fsync(fd) != 0) throw TunStateError("cannot flush " + partial + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(partial.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(partial.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(partial.c_str());
    throw TunStateError("cannot replace " + path_ + ": " + std::strerror(error));
  }
  syncFolderOf(path_);
}

void TunStateFile::remove() const {
  ::unlink(path_.c_str());
  syncFolderOf(path_);
}

}  // namespace zuv
