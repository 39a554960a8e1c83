/*
 * Turns failures of rule subscriptions into text: a fixed Chinese sentence per known panel code, a
 * yes or no on whether the preview action is unknown to the panel, and a copy of a message with
 * its URLs shortened. The three functions share no state and do not call one another.
 */
#include "client/rule_subscriptions/ui/rule_subscription_error_text.h"

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

std::string ruleSubscriptionErrorText(const RuleSubscriptionException& error) {
  switch (error.code()) {
    case 4201: return "URL 格式错误,请检查";
    case 4202: return "URL 指向不允许的地址";
    case 4203: return "无法连接到规则源,稍后再试";
    case 4204: return "规则源返回错误";
    case 4205: return "无法解析,请确认是规则集格式";
    case 4206: return "规则集太大(限 10 MB)";
    case 4207: return "规则太多,已截断到 200,000 条";
    case 4208: return "已达上限,请先停用或删除再添加";
    case 4209:
      // Code 4209 has two meanings, told apart by the details: with "account_source_changed" the
      // user must sign in again, with other or absent details the URL itself is refused.
      return error.details() == std::optional<std::string>("account_source_changed") ? "规则来源已变更，请重新登录"
                                                                                     : "此 URL 不允许添加";
    case 4210: return "预览已过期,请重新解析";
    case 4211: return "此默认规则组不存在";
    case 4212: return "包含当前客户端不支持的规则类型，未导入以避免改变分流语义";
    case 4213: return "操作过于频繁，请稍后重试";
    default: break;
  }
  // A code outside the table falls back to the panel's own message, and with an empty one to the
  // bare number, so 4999 gives "未知错误(4999)".
  if (!error.message().empty()) return error.message();
  return "未知错误(" + std::to_string(error.code()) + ")";
}

bool isPreviewActionUnavailable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return e.code() == 1004;
  } catch (const std::exception& e) {
    // An error of another type carries no code to compare, so its text is searched for the wording
    // or the number in brackets.
    const std::string text = e.what();
    return text.find("未知的 Action") != std::string::npos || text.find("(1004)") != std::string::npos;
  } catch (...) {
  }
  return false;
}

std::string withoutUrlSecrets(std::string_view text) {
  // Positions found in this copy are used on the original text, so lower-casing must keep the
  // length.
  const std::string lower = toLowerAscii(std::string(text));
  const auto urlEnds = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>';
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = std::string::npos;
    std::size_t schemeLength = 0;
    // The nearer of the two schemes wins; npos is the largest size_t, so a scheme that is not
    // found loses the comparison.
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
      const std::size_t found = lower.find(scheme, at);
      if (found < start) {
        start = found;
        schemeLength = scheme.size();
      }
    }
    if (start == std::string::npos) break;
    std::size_t end = start + schemeLength;
    while (end < text.size() && !urlEnds(text[end])) ++end;
    out.append(text.substr(at, start + schemeLength - at));
    std::string_view rest = text.substr(start + schemeLength, end - start - schemeLength);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    // The last '@' before the path ends the user info, so "u:p@host/r?t=1" leaves "host/r" once
    // the query is cut too. An '@' inside the path stays.
    if (const std::size_t user = rest.substr(0, authorityEnd).rfind('@'); user != std::string_view::npos) {
      rest.remove_prefix(user + 1);
    }
    out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kq
