# Rule subscriptions: a 5 MiB, 200,000-entry rule file parsed against parseRuleText over its lines
# (target: at most 2.5 x, the file parser reads each line twice), and a one-entry edit of a
# 200,000-rule subscription against one ruleEntryKey pass over its rules (target: at most 1.3 x).
kq_benchmark(rule_subscriptions SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_subscriptions_bench.cpp DEPS kq_rule_records)
