/*
 * Turns a thrown value into its text or its type name. The exception_ptr overloads rethrow the
 * value to learn what it is, pass exceptions on to the reference overloads, and answer for thrown
 * texts and other values themselves.
 */
#include "client/foundation/errors/error_text.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include "client/foundation/errors/app_exception.h"

namespace kq {

std::string errorText(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppException*>(&error)) return app->toString();
  return error.what();
}

std::string errorText(const std::exception_ptr& error) noexcept {
  try {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error) return "null";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return errorText(e);
    } catch (const std::string& s) {
      return s;
    } catch (const char* s) {
      return s ? s : "null";
    } catch (...) {
      return "Instance of object";
    }
  } catch (...) {
    // Reached when building the text throws, for example bad_alloc during a copy; letting that
    // leave a noexcept function would end the process.
    return "Instance of object";
  }
}

std::string withoutExceptionMarkers(std::string text) {
  static const std::string marker = "Exception: ";
  // The search restarts at the beginning because an erase can join the text on either side into a
  // new marker.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.erase(at, marker.size());
  return text;
}

std::string errorTypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  // __cxa_demangle allocates its result with malloc; name already holds a copy, and free accepts
  // null.
  std::free(readable);
  if (name.starts_with("kq::")) name.erase(0, 4);
  return name;
}

std::string errorTypeName(const std::exception_ptr& error) noexcept {
  try {
    if (!error) return "Null";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return errorTypeName(e);
    } catch (const std::string&) {
      return "String";
    } catch (const char*) {
      return "String";
    } catch (...) {
      return "Object";
    }
  } catch (...) {
    return "Object";
  }
}

}  // namespace kq
