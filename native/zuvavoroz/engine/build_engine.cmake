# Builds the engine program from the modules pinned in go.mod/go.sum (cmake -P).
#   GO: the Go program; MODULE_DIR: this folder; OUTPUT: the engine's path; COPY_TO: a second place
#   for it. The modules come from the Go module proxy (or the local module cache); every checksum is
#   verified against go.sum and nothing is resolved anew. The engine appears only once it is
#   complete, so a failed build never leaves a partial program behind.
foreach(var GO MODULE_DIR OUTPUT COPY_TO)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_engine.cmake: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/go_env.cmake)
kq_download_modules("${GO}" "${MODULE_DIR}")

set(_partial "${OUTPUT}.partial")
file(REMOVE "${_partial}")
execute_process(COMMAND "${GO}" build -trimpath "-ldflags=-s -w -buildid=" -o "${_partial}" github.com/xtls/xray-core/main
                WORKING_DIRECTORY "${MODULE_DIR}"
                RESULT_VARIABLE _rc
                ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE "${_partial}")
  message(FATAL_ERROR "The engine failed to build:\n${_err}")
endif()
file(RENAME "${_partial}" "${OUTPUT}")
get_filename_component(_copy_dir "${COPY_TO}" DIRECTORY)
file(MAKE_DIRECTORY "${_copy_dir}")
file(COPY_FILE "${OUTPUT}" "${COPY_TO}.partial")
file(RENAME "${COPY_TO}.partial" "${COPY_TO}")
