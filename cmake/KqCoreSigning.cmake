# The signer the core library's signature gate pins, and the build step that signs the stand-in
# core with it.
#
# Included (configure time): KQ_CORE_SIGNER_THUMBPRINT names the certificate that signs released
# core libraries (SHA-1 of its DER, 40 hex digits); the core then comes with its signature as
# deployment data and the build signs nothing. Left empty, the build makes a throwaway key and
# certificate of its own in the build tree (never in the source tree), pins that certificate and
# signs the stand-in core after each link. Either way KQ_CORE_PINNED_THUMBPRINT holds the pin and
# KQ_CORE_SIGNING says whether this build signs.
#
# Script mode (cmake -P, after the link): writes LIBRARY.sig, a detached CMS signature (DER) over
# LIBRARY's bytes, and copies it into each folder of COPY_TO that holds a copy of the library.
#   -DOPENSSL=<program> -DLIBRARY=<file> -DCERT=<pem> -DKEY=<pem> -DTHUMBPRINT=<pin> -DCOPY_TO=<dir|dir...>

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var OPENSSL LIBRARY CERT KEY THUMBPRINT)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "KqCoreSigning: ${var} is not set")
    endif()
  endforeach()
  # The certificate must still be the one the build pinned, or every start would refuse the core.
  get_filename_component(_dir ${CERT} DIRECTORY)
  execute_process(COMMAND ${OPENSSL} x509 -in ${CERT} -outform DER -out ${_dir}/signer.check.der
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "KqCoreSigning: cannot read ${CERT}: ${_err}")
  endif()
  file(SHA1 ${_dir}/signer.check.der _sha1)
  file(REMOVE ${_dir}/signer.check.der)
  string(TOUPPER "${_sha1}" _sha1)
  if(NOT _sha1 STREQUAL THUMBPRINT)
    message(FATAL_ERROR "KqCoreSigning: ${CERT} is not the pinned signer ${THUMBPRINT}; re-run CMake")
  endif()
  execute_process(COMMAND ${OPENSSL} cms -sign -binary -md sha256 -in ${LIBRARY} -signer ${CERT} -inkey ${KEY}
                          -outform DER -out ${LIBRARY}.sig.part
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    file(REMOVE ${LIBRARY}.sig.part)
    message(FATAL_ERROR "KqCoreSigning: signing ${LIBRARY} failed: ${_err}")
  endif()
  file(RENAME ${LIBRARY}.sig.part ${LIBRARY}.sig)
  get_filename_component(_name ${LIBRARY} NAME)
  string(REPLACE "|" ";" _copy_to "${COPY_TO}")
  foreach(dir IN LISTS _copy_to)
    if(EXISTS ${dir}/${_name})
      file(COPY_FILE ${LIBRARY}.sig ${dir}/${_name}.sig ONLY_IF_DIFFERENT)
    endif()
  endforeach()
  return()
endif()

include_guard(GLOBAL)

# kq_sign_core_library(<target> [COPY_TO <dir> ...]): after each link of <target>, its file gets its
# ".sig" beside it, and each folder of COPY_TO that holds a copy of the library gets the same file.
# The pinned thumbprint is part of the step, so a new signer re-signs on the next build.
function(kq_sign_core_library target)
  cmake_parse_arguments(A "" "" "COPY_TO" ${ARGN})
  if(NOT KQ_CORE_SIGNING)
    return()
  endif()
  string(REPLACE ";" "|" _copy_to "${A_COPY_TO}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOPENSSL=${KQ_OPENSSL} -DLIBRARY=$<TARGET_FILE:${target}> -DCERT=${KQ_CORE_SIGNER_CERT}
            -DKEY=${KQ_CORE_SIGNER_KEY} -DTHUMBPRINT=${KQ_CORE_PINNED_THUMBPRINT} "-DCOPY_TO=${_copy_to}"
            -P ${PROJECT_SOURCE_DIR}/cmake/KqCoreSigning.cmake
    COMMENT "Signing $<TARGET_FILE_NAME:${target}> with the build's core signer"
    VERBATIM)
endfunction()


set(KQ_CORE_SIGNER_THUMBPRINT "" CACHE STRING
    "SHA-1 thumbprint (40 hex digits) of the certificate that signs the released core library; empty: the build signs the stand-in core with a throwaway signer and pins that")

string(STRIP "${KQ_CORE_SIGNER_THUMBPRINT}" _kq_given_signer)
string(TOUPPER "${_kq_given_signer}" _kq_given_signer)
if(NOT _kq_given_signer STREQUAL "")
  if(NOT _kq_given_signer MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "KQ_CORE_SIGNER_THUMBPRINT must be 40 hexadecimal digits, not \"${KQ_CORE_SIGNER_THUMBPRINT}\"")
  endif()
  string(LENGTH "${_kq_given_signer}" _kq_given_length)
  if(NOT _kq_given_length EQUAL 40)
    message(FATAL_ERROR "KQ_CORE_SIGNER_THUMBPRINT must be 40 hexadecimal digits, not \"${KQ_CORE_SIGNER_THUMBPRINT}\"")
  endif()
  set(KQ_CORE_PINNED_THUMBPRINT "${_kq_given_signer}" CACHE INTERNAL "The signer the core's signature gate pins")
  set(KQ_CORE_SIGNING OFF CACHE INTERNAL "Whether the build signs the stand-in core")
  return()
endif()

find_program(KQ_OPENSSL openssl DOC "The openssl program that makes the build's throwaway core signer")
if(NOT KQ_OPENSSL)
  message(FATAL_ERROR "The openssl program is needed to sign the stand-in core (Debian package openssl), "
                      "or set KQ_CORE_SIGNER_THUMBPRINT to the signer of a released core")
endif()
set(KQ_CORE_SIGNER_DIR ${PROJECT_BINARY_DIR}/core_signer CACHE INTERNAL "The build's throwaway core signer")
set(KQ_CORE_SIGNER_KEY ${KQ_CORE_SIGNER_DIR}/signer.key CACHE INTERNAL "")
set(KQ_CORE_SIGNER_CERT ${KQ_CORE_SIGNER_DIR}/signer.crt CACHE INTERNAL "")
if(NOT EXISTS ${KQ_CORE_SIGNER_KEY} OR NOT EXISTS ${KQ_CORE_SIGNER_CERT})
  file(MAKE_DIRECTORY ${KQ_CORE_SIGNER_DIR})
  file(CHMOD ${KQ_CORE_SIGNER_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(REMOVE ${KQ_CORE_SIGNER_KEY} ${KQ_CORE_SIGNER_CERT})
  execute_process(
    COMMAND ${KQ_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650
            -subj "/CN=kq build core signer" -keyout ${KQ_CORE_SIGNER_KEY} -out ${KQ_CORE_SIGNER_CERT}
    RESULT_VARIABLE _kq_rc OUTPUT_QUIET ERROR_VARIABLE _kq_err)
  if(NOT _kq_rc EQUAL 0)
    file(REMOVE ${KQ_CORE_SIGNER_KEY} ${KQ_CORE_SIGNER_CERT})
    message(FATAL_ERROR "Making the build's core signer failed: ${_kq_err}")
  endif()
  file(CHMOD ${KQ_CORE_SIGNER_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
execute_process(COMMAND ${KQ_OPENSSL} x509 -in ${KQ_CORE_SIGNER_CERT} -outform DER -out ${KQ_CORE_SIGNER_DIR}/signer.der
                RESULT_VARIABLE _kq_rc ERROR_VARIABLE _kq_err)
if(NOT _kq_rc EQUAL 0)
  message(FATAL_ERROR "Reading the build's core signer failed: ${_kq_err}")
endif()
file(SHA1 ${KQ_CORE_SIGNER_DIR}/signer.der _kq_signer_sha1)
string(TOUPPER "${_kq_signer_sha1}" _kq_signer_sha1)
set(KQ_CORE_PINNED_THUMBPRINT "${_kq_signer_sha1}" CACHE INTERNAL "The signer the core's signature gate pins")
set(KQ_CORE_SIGNING ON CACHE INTERNAL "Whether the build signs the stand-in core")

