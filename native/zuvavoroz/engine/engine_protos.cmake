# Generates the C++ gRPC code for the engine's API services from the .proto files the pinned
# engine module ships (cmake -P), so the messages always match the engine that is built.
#   GO, MODULE_DIR: as for the engine; PROTOC, GRPC_PLUGIN: the generators; OUT_DIR: where the
#   code goes; PROTOS: the files, relative to the module's root.
foreach(var GO MODULE_DIR PROTOC GRPC_PLUGIN OUT_DIR PROTOS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "engine_protos.cmake: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/go_env.cmake)
kq_download_modules("${GO}" "${MODULE_DIR}")
execute_process(COMMAND "${GO}" mod download -json github.com/xtls/xray-core
                WORKING_DIRECTORY "${MODULE_DIR}"
                OUTPUT_VARIABLE _module
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "The engine module's folder could not be found:\n${_module}")
endif()
string(JSON _module_dir GET "${_module}" Dir)

string(REPLACE "," ";" _protos "${PROTOS}")
set(_source "${OUT_DIR}/proto")
foreach(proto IN LISTS _protos)
  get_filename_component(_dir "${_source}/${proto}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  # The lite runtime: its messages never enter protobuf's process-wide descriptor pool, which
  # refuses a second copy of a file (as in a test that links the parts and opens the library).
  file(READ "${_module_dir}/${proto}" _text)
  file(WRITE "${_source}/${proto}" "${_text}\noption optimize_for = LITE_RUNTIME;\n")
endforeach()
execute_process(COMMAND "${PROTOC}" "-I${_source}" "--cpp_out=${OUT_DIR}" "--grpc_out=${OUT_DIR}"
                        "--plugin=protoc-gen-grpc=${GRPC_PLUGIN}" ${_protos}
                WORKING_DIRECTORY "${_source}"
                RESULT_VARIABLE _rc
                ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "protoc failed on the engine's API files:\n${_err}")
endif()
