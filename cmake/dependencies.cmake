# Third-party code, all of it installed from registries by scripts/bootstrap.sh.
find_package(Threads REQUIRED)

if(WIN32)
  # Header-only Boost and {fmt} from Debian's headers, through a folder of
  # symlinks so the cross compiler does not see the rest of /usr/include.
  add_library(vardel_headers INTERFACE)
  target_include_directories(vardel_headers SYSTEM INTERFACE ${VARDEL_CACHE}/mingw-include)
  set(OPENSSL_ROOT_DIR ${VARDEL_CACHE}/openssl-mingw)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
  set(VARDEL_PLATFORM_LIBS ws2_32 crypt32 gdi32 advapi32 user32 iphlpapi bcrypt winmm ntdll)
else()
  add_library(vardel_headers INTERFACE)
  set(VARDEL_PLATFORM_LIBS)
endif()
target_compile_definitions(vardel_headers INTERFACE
  FMT_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
if(WIN32)
  target_compile_definitions(vardel_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

# GoogleTest from Debian's source package, built with our compiler so the
# same tests run natively and under Wine.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

include(cmake/lwip.cmake)
include(cmake/bridge.cmake)
