#pragma once
// Display codes: the short diagnostic code a shown failure carries ("KQ-C" and three digits for
// client-side classes, "MW-" and four digits for panel business codes, "HTTP-" and three digits for
// HTTP statuses; "KQ-R" and three digits is accepted), and how a failure becomes one.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "client/foundation/enums/foundation_enums.h"

namespace kq {

struct DisplayCode {
  std::string code;
  std::optional<RequestFailureFact> fact;  // absent for "MW-" and "HTTP-" codes
  bool operator==(const DisplayCode&) const = default;
};

std::string_view requestFailureCode(RequestFailureFact fact);  // "KQ-C900" ...
// The fact read from the lower-cased text form of the failure, or nothing.
std::optional<RequestFailureFact> requestFailureFactOfText(const std::exception_ptr& failure) noexcept;
// "MW-" + c for a business code 1000..9999.
std::optional<std::string> mwCode(long long businessCode);
std::optional<DisplayCode> displayCodeOfFailure(const std::exception_ptr& failure) noexcept;
// The explicit code when it is valid, else the failure's display code, else its client error code.
std::string displayCodeFor(const std::exception_ptr& failure, std::optional<std::string_view> explicitCode = std::nullopt);
// ^(KQ-C[0-9]{3}|KQ-R[0-9]{3}|MW-[0-9]{3,4}|HTTP-[0-9]{3})$
bool isValidDisplayCode(std::optional<std::string_view> text);

}  // namespace kq
