/*
 * Turns a list of TUN objects into indented JSON and back, and builds the argument lists with
 * which ip adds or deletes one object. Loading checks each entry before it returns, so a caller
 * gets the complete list or an exception and never a partly read one. Saving writes the list
 * whole, in the order given.
 */
#include "native/zuvavoroz/tun_state_file.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "native/zuvavoroz/durable_file.h"

namespace zuv {

using json = nlohmann::ordered_json;

std::vector<std::string> TunObject::addArgs() const {
  std::vector<std::string> args{family, object, "add"};
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

// Repeats the operands of the add unchanged, so the delete names the same object.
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
  // The false turns parse exceptions off: broken text becomes a discarded value, which the
  // is_object() test below refuses.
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
    // Anything outside these families and kinds is refused, since a loaded entry can become
    // arguments of ip.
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
  try {
    replaceFileDurably(path_, document.dump(1) + "\n");
  } catch (const std::runtime_error& e) {
    // Rethrown so that callers of save() have one type to catch.
    throw TunStateError(e.what());
  }
}

void TunStateFile::remove() const { removeFileDurably(path_); }

}  // namespace zuv
