/*
 * Takes a failure apart once, at construction, noting what kind of object was thrown and keeping
 * its text as it is and in lower case.
 */
#include "client/foundation/classify/failure_ref.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

FailureRef::FailureRef(std::exception_ptr failure) noexcept : ptr_(std::move(failure)) {
  try {
    // rethrow_exception must not be given a null pointer.
    if (ptr_) {
      try {
        std::rethrow_exception(ptr_);
      } catch (const std::exception& e) {
        ex_ = &e;  // rethrowing does not copy: this is the object ptr_ owns
      } catch (const std::string&) {
        thrownText_ = true;
      } catch (const char*) {
        thrownText_ = true;
      } catch (...) {
      }
    }
    text_ = errorText(ptr_);
    lower_ = toLowerAscii(text_);
  } catch (...) {
  }
}

}  // namespace kq
