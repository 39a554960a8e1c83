# Configures the tree afresh without naming a panel settings file and fails unless the build then
# trusts no local panel.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja -DKQ_TESTS=OFF -DKQ_BENCHMARKS=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configure failed: ${errors}")
endif()
file(STRINGS "${WORK}/CMakeCache.txt" entry REGEX "^KQ_PANEL_SETTINGS_FILE:")
file(REMOVE_RECURSE "${WORK}")
if(NOT entry STREQUAL "KQ_PANEL_SETTINGS_FILE:FILEPATH=")
  message(FATAL_ERROR "a build configured without a panel file trusts one: ${entry}")
endif()
