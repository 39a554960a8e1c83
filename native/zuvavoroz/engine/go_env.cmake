# The Go environment of every step over the pinned modules: go.sum is the only source of truth, the
# machine's own toolchain builds, and nothing links to C.
set(ENV{GOFLAGS} "-mod=readonly")
set(ENV{GOTOOLCHAIN} "local")  # never fetch another Go toolchain
set(ENV{GOWORK} "off")
set(ENV{CGO_ENABLED} "0")

# Fetches the pinned modules (from the Go module proxy unless the module cache holds them) and
# fails with a clear message when that is not possible.
function(kq_download_modules go module_dir)
  execute_process(COMMAND "${go}" env GOPROXY OUTPUT_VARIABLE proxy OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${go}" mod download
                  WORKING_DIRECTORY "${module_dir}"
                  RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR
      "The engine cannot be built: the Go modules pinned in ${module_dir}/go.sum could not be fetched "
      "from the Go module proxy (GOPROXY=${proxy}). The build needs network access to it, or a module "
      "cache that already holds them.\n${err}")
  endif()
endfunction()
