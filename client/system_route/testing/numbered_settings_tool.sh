#!/bin/sh
# A desktop settings tool (gsettings, kwriteconfig5) as the program under test meets it first on
# its PATH: every call goes on to the real tool of the same name in $KQ_TEST_SETTINGS_TOOL_REAL_DIR.
# Each write is numbered across the tools and logged in $KQ_TEST_SETTINGS_TOOL_DIR/writes; the
# write whose number is in .../block stops before it is made: its pid goes to .../blocked and it
# sleeps until the test kills it, as a crash at that write would leave things.
set -u
tool=$(basename "$0")
dir=$KQ_TEST_SETTINGS_TOOL_DIR
write=no
case "$tool" in
  gsettings) [ "${1:-}" = set ] && write=yes ;;
  kwriteconfig*) [ "${1:-}" != --version ] && write=yes ;;
esac
if [ "$write" = yes ]; then
  n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$dir/count"
  printf '%s %s\n' "$tool" "$*" >> "$dir/writes"
  if [ "$n" = "$(cat "$dir/block" 2>/dev/null || echo 0)" ]; then
    echo $$ > "$dir/blocked.new"
    mv "$dir/blocked.new" "$dir/blocked"
    exec sleep 600
  fi
fi
exec "$KQ_TEST_SETTINGS_TOOL_REAL_DIR/$tool" "$@"
