# Every outside library comes from Debian's packages (scripts/bootstrap).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n io)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

# ICU and libuuid as core uses them: shared, or from their static archives in
# a program whose VESK_STATIC_LIBRARIES property is on (one that starts often
# and should load no more shared objects than it must).
find_library(VESK_ICU_UC_STATIC libicuuc.a)
find_library(VESK_ICU_I18N_STATIC libicui18n.a)
find_library(VESK_ICU_DATA_STATIC libicudata.a)
find_library(VESK_UUID_STATIC libuuid.a)
add_library(vesk_icu_uuid INTERFACE)
set(_vesk_static "$<BOOL:$<TARGET_PROPERTY:VESK_STATIC_LIBRARIES>>")
if(VESK_ICU_UC_STATIC AND VESK_ICU_I18N_STATIC AND VESK_ICU_DATA_STATIC AND VESK_UUID_STATIC)
  foreach(_vesk_library ICU::i18n ICU::uc PkgConfig::UUID)
    target_link_libraries(vesk_icu_uuid INTERFACE "$<$<NOT:${_vesk_static}>:${_vesk_library}>")
  endforeach()
  foreach(_vesk_library VESK_ICU_I18N_STATIC VESK_ICU_UC_STATIC VESK_ICU_DATA_STATIC VESK_UUID_STATIC)
    target_link_libraries(vesk_icu_uuid INTERFACE "$<${_vesk_static}:${${_vesk_library}}>")
  endforeach()
  target_link_libraries(vesk_icu_uuid INTERFACE "$<${_vesk_static}:${CMAKE_DL_LIBS}>" Threads::Threads)
else()
  target_link_libraries(vesk_icu_uuid INTERFACE ICU::i18n ICU::uc PkgConfig::UUID)
endif()
target_include_directories(vesk_icu_uuid SYSTEM INTERFACE ${ICU_INCLUDE_DIRS} ${UUID_INCLUDE_DIRS})

# libcrypto the same way: its static archive in such a program (which then
# loads no libcrypto at all unless it uses it), shared elsewhere.
find_library(VESK_CRYPTO_STATIC libcrypto.a)
add_library(vesk_crypto INTERFACE)
if(VESK_CRYPTO_STATIC)
  target_link_libraries(vesk_crypto INTERFACE "$<$<NOT:${_vesk_static}>:OpenSSL::Crypto>"
    "$<${_vesk_static}:${VESK_CRYPTO_STATIC}>" "$<${_vesk_static}:${CMAKE_DL_LIBS}>" Threads::Threads)
  target_include_directories(vesk_crypto SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
else()
  target_link_libraries(vesk_crypto INTERFACE OpenSSL::Crypto)
endif()

# libpsl the same way, with the IDNA and Unicode libraries it calls.
find_library(VESK_PSL_STATIC libpsl.a)
find_library(VESK_IDN2_STATIC libidn2.a)
find_library(VESK_UNISTRING_STATIC libunistring.a)
add_library(vesk_psl INTERFACE)
if(VESK_PSL_STATIC AND VESK_IDN2_STATIC AND VESK_UNISTRING_STATIC)
  target_link_libraries(vesk_psl INTERFACE "$<$<NOT:${_vesk_static}>:PkgConfig::PSL>"
    "$<${_vesk_static}:${VESK_PSL_STATIC}>" "$<${_vesk_static}:${VESK_IDN2_STATIC}>"
    "$<${_vesk_static}:${VESK_UNISTRING_STATIC}>")
  target_include_directories(vesk_psl SYSTEM INTERFACE ${PSL_INCLUDE_DIRS})
else()
  target_link_libraries(vesk_psl INTERFACE PkgConfig::PSL)
endif()

# fmt the same way: its compiled part from our own object in such a program
# (Debian ships no static libfmt), the shared library elsewhere. The compile
# definitions are fmt::fmt's in both.
add_library(vesk_fmt_linked STATIC "${PROJECT_SOURCE_DIR}/Sources/linked/fmt_linked.cc")
target_compile_definitions(vesk_fmt_linked PRIVATE FMT_EXPORT)
target_compile_features(vesk_fmt_linked PRIVATE cxx_std_20)
add_library(vesk_fmt INTERFACE)
target_compile_definitions(vesk_fmt INTERFACE FMT_SHARED)
target_link_libraries(vesk_fmt INTERFACE "$<$<NOT:${_vesk_static}>:fmt::fmt>" "$<${_vesk_static}:vesk_fmt_linked>")

# Asio is header-only; standalone form, no Boost.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vesk_asio INTERFACE)
target_include_directories(vesk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vesk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vesk_asio INTERFACE Threads::Threads)

# cmark-gfm and gumbo the same way: their archives (which the Markdown parse
# helper links too) in such a program, the shared libraries elsewhere.
find_library(CMARK_GFM_EXTENSIONS_LIB cmark-gfm-extensions REQUIRED)
find_library(CMARK_GFM_ARCHIVE libcmark-gfm.a REQUIRED)
find_library(CMARK_GFM_EXTENSIONS_ARCHIVE libcmark-gfm-extensions.a REQUIRED)
add_library(vesk_cmark INTERFACE)
target_link_libraries(vesk_cmark INTERFACE
  "$<$<NOT:${_vesk_static}>:PkgConfig::CMARK_GFM>" "$<$<NOT:${_vesk_static}>:${CMARK_GFM_EXTENSIONS_LIB}>"
  "$<${_vesk_static}:${CMARK_GFM_EXTENSIONS_ARCHIVE}>" "$<${_vesk_static}:${CMARK_GFM_ARCHIVE}>")
target_include_directories(vesk_cmark SYSTEM INTERFACE ${CMARK_GFM_INCLUDE_DIRS})
find_library(VESK_GUMBO_STATIC libgumbo.a)
add_library(vesk_gumbo INTERFACE)
if(VESK_GUMBO_STATIC)
  target_link_libraries(vesk_gumbo INTERFACE "$<$<NOT:${_vesk_static}>:PkgConfig::GUMBO>"
    "$<${_vesk_static}:${VESK_GUMBO_STATIC}>")
  target_include_directories(vesk_gumbo SYSTEM INTERFACE ${GUMBO_INCLUDE_DIRS})
else()
  target_link_libraries(vesk_gumbo INTERFACE PkgConfig::GUMBO)
endif()

if(VESK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VESK_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
