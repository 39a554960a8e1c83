/*
 * Turns one YAML document into a JSON tree directly from yaml-cpp's parser events. JsonBuilder
 * keeps a stack of open containers: a start event pushes one, an end event pops it and hands the
 * finished value to its parent, or makes it the root when the stack is empty. Plain scalars get
 * their type on the way in from resolveScalar. Values are charged to a budget before they are
 * stored, so a short text full of aliases is stopped early. A second handler then makes sure that
 * no other document follows before the root is given out.
 */
#include "client/nodes/yaml_json.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Reads the caller's text in place instead of copying it into a string stream.
class ViewBuffer : public std::streambuf {
 public:
  // The get area is the caller's memory, so the text has to outlive the stream. setg wants a
  // non-const pointer, hence the cast; the parser only reads. No refill is defined, so the end of
  // the view is the end of the stream.
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// An empty text is not a number, which keeps a lone "-" or "+" a string once its sign has been
// removed.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Takes the whole text or nothing: "1.", ".5" and "-2e+3" are floats, while ".", "1e" and "1.2.3"
// give nullopt. Infinity may carry a sign, not-a-number may not.
std::optional<Json> parseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Json(s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, so it gets a copy.
  const std::string copy(s[0] == '+' ? s.substr(1) : s);
  return Json(std::strtod(copy.c_str(), nullptr));
}

// The core schema's reading of a plain scalar.
Json resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json();
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  const char first = s[0];
  // No number starts with any other character, so ordinary words skip the numeric checks.
  if (first == '-' || first == '+' || first == '.' || std::isdigit(static_cast<unsigned char>(first))) {
    std::string_view body(s);
    int base = 10;
    // The prefixes are recognised without a sign only: "0x1F" is 31 and "0o17" is 15, but "-0x1F"
    // fails both number checks and stays text.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
      base = body[1] == 'x' ? 16 : 8;
      body.remove_prefix(2);
    } else if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      body.remove_prefix(1);
    }
    if (isDigits(body, base)) {
      std::int64_t value = 0;
      // from_chars accepts a leading "-" but not a "+", so a plus sign is stepped over. For base
      // 16 and 8 the reading starts after the prefix.
      const char* begin = base == 10 ? s.data() + (s[0] == '+' ? 1 : 0) : body.data();
      const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value, base);
      if (ec == std::errc() && end == s.data() + s.size()) return Json(value);
      if (base == 10) return Json(std::strtod(s.c_str(), nullptr));  // beyond 64 bits: read as a float
      // A hexadecimal or octal number too large for 64 bits keeps its text.
      return Json(s);
    }
    if (auto f = parseFloat(s)) return *f;
  }
  return Json(s);
}

// yaml-cpp reports an untagged plain scalar as "?" and a quoted one as "!". An explicit core tag
// permits resolution but does not force the type: a quoted "5" tagged as int becomes 5, while
// "abc" with the same tag stays text.
Json resolveScalar(const std::string& tag, const std::string& value) {
  if (tag == "?") return resolvePlain(value);
  if (tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" ||
      tag == "tag:yaml.org,2002:float") {
    return resolvePlain(value);
  }
  return Json(value);  // quoted ("!"), !!str and any application tag: the text as written
}

// JSON keys are texts, so other keys take their JSON form: 0x10 becomes "16", a null key "null", a
// list its dump. Keys that differ in YAML, such as 1 and "1", therefore meet in one member.
// Invalid UTF-8 is replaced, since dump would otherwise throw.
std::string keyText(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds one document and is then spent, as take() moves the root out. Within an open map,
// pendingKey tells the two roles of a value apart: unset, the next value is a key; set, it is that
// key's value.
class JsonBuilder : public YAML::EventHandler {
 public:
  JsonBuilder(const YamlLimits& limits, std::size_t inputBytes)
      : maxDepth_(limits.maxDepth), budget_(inputBytes * limits.valuesPerByte + limits.extraValues) {}

  Json take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { addValue(Json(), 1, anchor); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor is recorded when its node is complete, so an alias inside the very container it
    // names finds nothing and is refused instead of recursing.
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw FormatException("YAML alias to an unknown anchor");
    // Charged at the full size of the anchored value, and before the copy is made. The zeros below
    // keep it from being charged or recorded a second time.
    spend(it->second.second);
    addValue(it->second.first, 0, 0);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    addValue(resolveScalar(tag, value), 1, anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Json value;
    YAML::anchor_t anchor = 0;
    // The budget used before this container was opened; the difference at its end is the
    // container's size, itself included.
    std::size_t spentAtStart = 0;
    std::optional<std::string> pendingKey;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // for large maps only
  };

  void spend(std::size_t values) {
    // spent_ never exceeds budget_, so the subtraction cannot wrap, whereas adding first could
    // overflow.
    if (values > budget_ - spent_) throw FormatException("YAML document expands beyond its size limit");
    spent_ += values;
  }

  void open(Json container, YAML::anchor_t anchor) {
    // The root container counts as the first level: with a limit of 64, the 65th nested container
    // is refused.
    if (stack_.size() >= maxDepth_) throw FormatException("YAML document nested too deeply");
    spend(1);
    stack_.push_back(Frame{std::move(container), anchor, spent_ - 1, std::nullopt, nullptr});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.value.is_object() && frame.pendingKey) insert(frame, Json());  // a key with no value
    // For [a, b] opened at 0, the list and its two scalars bring spent_ to 3, so an alias to it
    // costs 3.
    addBuilt(std::move(frame.value), spent_ - frame.spentAtStart, frame.anchor);
  }

  // `cost` values were already spent for a built container; scalars spend theirs here.
  void addValue(Json value, std::size_t cost, YAML::anchor_t anchor) {
    if (cost > 0) spend(cost);
    addBuilt(std::move(value), cost, anchor);
  }

  // The one place where a finished value lands: recorded under its anchor if it has one, then made
  // the root, appended to a list, or used as a map's key or value. In [&a x, *a] the list, the
  // scalar, its kept copy and the alias cost 4 in all.
  void addBuilt(Json value, std::size_t size, YAML::anchor_t anchor) {
    if (anchor != 0) {
      spend(size);  // the kept copy counts as well
      anchors_[anchor] = {value, size};
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.get_ptr<Json::array_t*>()->push_back(std::move(value));
    } else if (!top.pendingKey) {
      top.pendingKey = keyText(value);
    } else {
      insert(top, std::move(value));
    }
  }

  // A later equal key replaces the earlier value in its place; large maps keep an index so that a
  // hostile map of many keys stays linear.
  void insert(Frame& frame, Json value) {
    // Works on the vector beneath the ordered object, because the object's own lookup scans all
    // members on each insertion.
    auto& members = *frame.value.get_ptr<Json::object_t*>();
    std::string key = std::move(*frame.pendingKey);
    frame.pendingKey.reset();
    // The index is built once, when a new pair meets a map that already has 16 members. Members
    // are never removed here, so the recorded positions stay valid.
    if (!frame.index && members.size() >= 16) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace((members.begin() + i)->first, i);
    }
    if (frame.index) {
      // The position offered is the one the new member takes when it is appended below.
      const auto [it, added] = frame.index->emplace(key, members.size());
      if (!added) {
        (members.begin() + it->second)->second = std::move(value);
        return;
      }
    } else {
      for (auto& member : members) {
        if (member.first == key) {
          member.second = std::move(value);
          return;
        }
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  std::size_t maxDepth_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Frame> stack_;
  // Finished anchored values with their sizes, which is what an alias to them is charged.
  std::unordered_map<YAML::anchor_t, std::pair<Json, std::size_t>> anchors_;
  Json root_;
};

// Stops at the start of a second document without reading it.
class SecondDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { throw FormatException("Only expected one document."); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Json loadYamlDocument(std::string_view text, const YamlLimits& limits) {
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    JsonBuilder builder(limits, text.size());
    // False means the stream held no document, which reads as null.
    if (!parser.HandleNextDocument(builder)) return Json();
    SecondDocument second;
    // The handler normally throws by itself at the document's start; this covers a second document
    // reported without that event.
    if (parser.HandleNextDocument(second)) throw FormatException("Only expected one document.");
    return builder.take();
  } catch (const YAML::Exception& e) {
    throw FormatException(e.what());
  }
}

}  // namespace kq
