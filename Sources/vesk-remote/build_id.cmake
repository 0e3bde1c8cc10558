# Writes build_id.h and the version file: the build identifier is the first
# twelve hexadecimal digits of the SHA-256 of the program's sources, so every
# build of the same sources, for any machine, carries the same text.
# Each source counts with its path under SOURCE_ROOT (the folder of this file),
# so that files of the same name in two folders both count.
# Called with -DOUTPUT_HEADER= -DOUTPUT_VERSION= -DSOURCE_ROOT= -DSOURCES="a;b;...".
set(_all "")
list(SORT SOURCES)
foreach(src IN LISTS SOURCES)
  file(SHA256 "${src}" _one)
  file(RELATIVE_PATH _name "${SOURCE_ROOT}" "${src}")
  string(APPEND _all "${_name} ${_one}\n")
endforeach()
string(SHA256 _hash "${_all}")
string(SUBSTRING "${_hash}" 0 12 _id)
set(_header "#pragma once\n#define VESK_REMOTE_BUILD_ID \"${_id}\"\n")
if(EXISTS "${OUTPUT_HEADER}")
  file(READ "${OUTPUT_HEADER}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _header)
  file(WRITE "${OUTPUT_HEADER}" "${_header}")
endif()
if(OUTPUT_VERSION)
  file(WRITE "${OUTPUT_VERSION}" "${_id}\n")
endif()
