#include "client/foundation/errors/error_text.h"

#include "client/foundation/errors/app_exception.h"

namespace kq {

std::string errorText(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppException*>(&error)) return app->toString();
  return error.what();
}

std::string errorText(const std::exception_ptr& error) noexcept {
  try {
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
    return "Instance of object";
  }
}

}  // namespace kq
