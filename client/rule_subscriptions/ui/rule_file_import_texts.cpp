/*
 * Turns a picked file's path, the name typed for its group and the counts of an import into the
 * values and text that the import flow shows. The functions share no state and don't call one
 * another.
 */
#include "client/rule_subscriptions/ui/rule_file_import_texts.h"

#include <QtCore/QRegularExpression>

namespace kq {

std::string suggestedRuleGroupName(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  QString name = QString::fromStdString(cut == std::string::npos ? path : path.substr(cut + 1));
  // Removes just the last extension: "/a/ads.conf.txt" gives "ads.conf", while ".txt" alone leaves
  // nothing and falls back.
  static const QRegularExpression extension(QStringLiteral("\\.(txt|list|conf|ya?ml)$"),
                                            QRegularExpression::CaseInsensitiveOption);
  name.remove(extension);
  return name.isEmpty() ? "导入规则" : name.toStdString();
}

std::optional<std::string> acceptedRuleGroupName(const QString& text) {
  const QString name = text.trimmed();
  // Length is measured after trimming, so surrounding blanks never count towards it.
  if (name.isEmpty() || name.size() > kRuleGroupNameMaxLength) return std::nullopt;
  return name.toStdString();
}

RuleSubscriptionAction ruleGroupActionFor(RuleEntryAction action) {
  switch (action) {
    case RuleEntryAction::direct: return RuleSubscriptionAction::direct;
    case RuleEntryAction::proxy: return RuleSubscriptionAction::proxy;
    case RuleEntryAction::block: return RuleSubscriptionAction::reject;
  }
  // Reached only by a value outside the three enumerators.
  return RuleSubscriptionAction::proxy;
}

std::string ruleFileImportSuccessText(std::size_t applied, std::size_t localOnly, std::size_t parsedEntries) {
  std::string text = "已在本机启用 " + std::to_string(applied) + " 条规则，正在同步云端";
  if (localOnly >= 1) text += "；其中 " + std::to_string(localOnly) + " 条仅本机生效、不会同步到云端";
  // The sizes are unsigned, so a plain subtraction would wrap to a huge number if more were
  // applied than parsed.
  const std::size_t skipped = parsedEntries > applied ? parsedEntries - applied : 0;
  if (skipped >= 1) text += "；跳过 " + std::to_string(skipped) + " 条本机不支持的规则";
  return text;
}

}  // namespace kq
