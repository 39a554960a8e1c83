/*
 * Both helpers work only on their arguments and keep no state, so a name is as distinct as the
 * values passed in.
 */
#include "client/system_route/egress/private_file_names.h"

namespace kq {

std::string egressUniqueSiblingName(std::string_view target, std::string_view suffix, std::int64_t processId,
                                    std::int64_t microsSinceEpoch, std::uint64_t counter) {
  std::string name(target);
  name += '.';
  name += std::to_string(processId);
  name += '_';
  name += std::to_string(microsSinceEpoch);
  name += '_';
  name += std::to_string(counter);
  name += '.';
  name += suffix;
  return name;
}

bool egressBytesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of all pairs: "ab" against "ac" leaves 'b' ^ 'c' = 1, so the result
  // is false.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace kq
