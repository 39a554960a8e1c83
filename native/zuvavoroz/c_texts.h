#pragma once
// Texts that cross the "dravi_" C ABI: the calling thread's last error, and copies in malloc'ed
// memory that the caller releases with the library's free function.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <pthread.h>

namespace zuv {

// A thread-specific key rather than thread_local: the library is opened at run time, and its
// dynamic TLS blocks trip the leak checker's thread scan.
inline std::string& threadLastError() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* text) { delete static_cast<std::string*>(text); });
    return k;
  }();
  auto* text = static_cast<std::string*>(pthread_getspecific(key));
  if (!text) {
    text = new std::string();
    pthread_setspecific(key, text);
  }
  return *text;
}

// Null when memory runs out.
inline char* mallocCopy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace zuv
