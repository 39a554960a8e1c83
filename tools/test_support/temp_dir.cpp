/*
 * Creates a uniquely named folder under the system's temporary path and deletes the whole tree on
 * destruction.
 */
#include "tools/test_support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kq::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kqtest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kq::test
