# corvane-connect.exe for Windows: one static executable, nothing else of the tree. Included
# from CMakeLists.txt when the toolchain (cmake/mingw-w64.cmake) targets Windows.
#
# fmt and Asio are header libraries here: the host's Debian headers serve, through a folder
# that holds only them (the host's /usr/include as a whole would hide mingw's C headers).
# fmt is compiled into the program (FMT_HEADER_ONLY); of Asio only its error codes are used.
set(_hdr "${CMAKE_BINARY_DIR}/host-headers")
find_path(CORVANE_HOST_FMT_DIR fmt/format.h PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(CORVANE_HOST_ASIO_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY "${_hdr}")
file(CREATE_LINK "${CORVANE_HOST_FMT_DIR}/fmt" "${_hdr}/fmt" SYMBOLIC)
file(CREATE_LINK "${CORVANE_HOST_ASIO_DIR}/asio" "${_hdr}/asio" SYMBOLIC)
file(CREATE_LINK "${CORVANE_HOST_ASIO_DIR}/asio.hpp" "${_hdr}/asio.hpp" SYMBOLIC)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      ${CCACHE_PROGRAM})
endif()

add_executable(corvane-connect
  src/base/duration.cc src/base/error.cc src/base/hostport.cc src/base/integer.cc
  src/base/text.cc src/base/version.cc src/config/flags.cc
  src/cmd/corvane-connect/ip_literal.cc src/cmd/corvane-connect/main.cc
  src/cmd/corvane-connect/platform_windows.cc
  src/cmd/corvane-connect/relay.cc src/cmd/corvane-connect/settings.cc
  src/cmd/corvane-connect/tls_windows.cc)
target_include_directories(corvane-connect PRIVATE src)
set_source_files_properties(src/base/version.cc
                            PROPERTIES COMPILE_DEFINITIONS "CORVANE_VERSION=\"${PROJECT_VERSION}\"")
target_include_directories(corvane-connect SYSTEM PRIVATE "${_hdr}")
# Windows 10 and later; winsock2.h before windows.h everywhere.
target_compile_definitions(corvane-connect PRIVATE FMT_HEADER_ONLY ASIO_STANDALONE
                           _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(corvane-connect PRIVATE -Wall -Wextra -Wpedantic)
if(CORVANE_WERROR)
  target_compile_options(corvane-connect PRIVATE -Werror)
endif()
# One file to copy beside a GUI: the C++ runtime and winpthreads linked in.
target_link_options(corvane-connect PRIVATE -static -static-libgcc -static-libstdc++ -s)
# TLS is Windows' own (SChannel): secur32 for the handshake and records, crypt32 for the
# certificate checks, bcrypt for the pin's SHA-256.
target_link_libraries(corvane-connect PRIVATE ws2_32 secur32 crypt32 bcrypt)
