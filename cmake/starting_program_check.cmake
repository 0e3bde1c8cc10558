# Fails unless PROGRAM needs no shared object beyond the C library's own and
# the sanitizers' runtimes (see vesk_starting_program).
find_program(READELF NAMES readelf REQUIRED)
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Couldn't read the shared objects ${PROGRAM} needs.")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" object "${entry}")
  if(NOT object MATCHES "^(libc|libm|libasan|libubsan|libgcc_s)\\.so\\.[0-9]+$" AND NOT object MATCHES "^ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+$")
    message(FATAL_ERROR "${PROGRAM} starts often and should load no ${object}: what of it is used is to be linked in.")
  endif()
endforeach()
