#pragma once
// The text form of any failure: an application exception's toString, another exception's what(),
// a thrown text itself. Classifiers match phrases against this text.
#include <exception>
#include <string>

namespace kq {

std::string errorText(const std::exception& error);
// Never throws; a thrown value that is neither an exception nor a text gives "Instance of object".
std::string errorText(const std::exception_ptr& error) noexcept;
// The text with every "Exception: " taken out: how screens show a failure's text form in place.
std::string withoutExceptionMarkers(std::string text);
// The failure's type name for log lines ("StateError", "std::runtime_error"): the dynamic type
// without the application's namespace; "String" for a thrown text, "Object" for anything else.
std::string errorTypeName(const std::exception& error);
std::string errorTypeName(const std::exception_ptr& error) noexcept;

}  // namespace kq
