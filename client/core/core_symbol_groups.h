#pragma once
// The exports of the native core: the eleven required functions and the optional groups, each
// usable only when every one of its symbols is exported. Availability is decided by presence
// alone; the release numbers in the log lines are labels, never compared.
#include <string>
#include <vector>

namespace kq {

struct GroupSymbol {
  const char* name;
  bool kept;  // written to a slot; otherwise resolved only to prove it is exported
};

struct OptionalGroup {
  const char* id;
  std::vector<GroupSymbol> symbols;
  const char* boundLine;    // nullptr: no line
  const char* missingLine;  // nullptr: no line
};

// One step of the load sequence: a required symbol, or an optional group probed at that point.
struct LoadStep {
  const char* required = nullptr;
  const OptionalGroup* group = nullptr;
};

const std::vector<LoadStep>& coreLoadSteps();
const OptionalGroup& optionalGroup(const std::string& id);

}  // namespace kq
