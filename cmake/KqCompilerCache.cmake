# The compiler cache for every project of the tree (the application's and the Windows slices'):
# paths relative to the checkout, so another clone of the tree reuses the cache.
# Precompiled headers need the sloppiness flags to be cacheable. The inode cache keeps each header's
# hash, the precompiled headers' (150 MB each) above all: without it every compile hashed its
# precompiled header again, most of a cache hit's time. The system's env starts in a tenth of the
# time `cmake -E env` takes, once per compile.
find_program(KQ_CCACHE ccache)
if(KQ_CCACHE)
  get_filename_component(_kq_checkout ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  find_program(KQ_ENV env)
  if(KQ_ENV)
    set(_kq_env ${KQ_ENV})
  else()
    set(_kq_env ${CMAKE_COMMAND} -E env)
  endif()
  set(_kq_launcher ${_kq_env}
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${_kq_checkout}" "CCACHE_NOHASHDIR=1" "CCACHE_INODECACHE=true" ${KQ_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_kq_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_kq_launcher})
endif()
