# Warnings for every target of ours.
add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
# GCC 12 warns -Wrestrict on plain std::string concatenation once inlined
# (GCC bug 105651, fixed in 13): a false positive on correct code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vesk_warnings INTERFACE -Wno-restrict)
endif()
if(VESK_WERROR)
  target_compile_options(vesk_warnings INTERFACE -Werror)
endif()

# Options for everything that runs in the test build under the sanitizers
# (the static remote programs cannot carry them).
add_library(vesk_options INTERFACE)
target_link_libraries(vesk_options INTERFACE vesk_warnings)
if(VESK_SANITIZE)
  set(_vesk_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(vesk_options INTERFACE ${_vesk_san})
  target_link_options(vesk_options INTERFACE ${_vesk_san})
endif()
if(VESK_SANITIZE_THREAD)
  set(_vesk_tsan -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's reference counts use a fence that ThreadSanitizer cannot see; g++ warns about each.
  target_compile_options(vesk_options INTERFACE ${_vesk_tsan} -Wno-tsan)
  target_link_options(vesk_options INTERFACE ${_vesk_tsan})
endif()

# vesk_subsystem(NAME [LIBS ...]): one static library VeskCore::NAME over every
# source in the calling folder (and its platform/ folder); headers are included
# from Sources/.
function(vesk_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cc"
       "${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cc")
  if(_sources)
    add_library(vesk_${name} STATIC ${_sources})
    target_include_directories(vesk_${name} PUBLIC "${PROJECT_SOURCE_DIR}/Sources")
    target_link_libraries(vesk_${name} PUBLIC vesk_options ${ARG_LIBS})
  else()
    add_library(vesk_${name} INTERFACE)
    target_include_directories(vesk_${name} INTERFACE "${PROJECT_SOURCE_DIR}/Sources")
    target_link_libraries(vesk_${name} INTERFACE vesk_options ${ARG_LIBS})
  endif()
  add_library(VeskCore::${name} ALIAS vesk_${name})
  set_property(GLOBAL APPEND PROPERTY VESK_SUBSYSTEMS ${name})
endfunction()

# vesk_starting_program(TARGET [SHARED OBJECT...]): a program that starts
# often (on every hook event or command) loads only the shared libraries its
# own code uses, and has C++, ICU, libuuid, libcrypto and libpsl linked into
# it. After each link it is held to the C library's own objects (and the
# sanitizers' in the test build) and the C libraries named after SHARED
# (sonames; Debian ships no static archive of them): a shared libcrypto,
# brought in by curl say, beside the copy linked in would bind some calls to
# one and some to the other.
function(vesk_starting_program target)
  cmake_parse_arguments(ARG "" "" "SHARED" ${ARGN})
  set_target_properties(${target} PROPERTIES VESK_STATIC_LIBRARIES ON)
  # The sections of the archives it never reaches are dropped: fewer pages
  # of pointers for the loader to relocate at each start.
  target_link_options(${target} PRIVATE LINKER:--as-needed LINKER:--gc-sections LINKER:-z,pack-relative-relocs
                      -static-libstdc++ -static-libgcc)
  string(JOIN "," _allowed ${ARG_SHARED})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DALLOWED=${_allowed}"
            -P "${PROJECT_SOURCE_DIR}/cmake/starting_program_check.cmake"
    VERBATIM)
endfunction()
