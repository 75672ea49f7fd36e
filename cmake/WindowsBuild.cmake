# What the Windows build takes from outside the repository, all from Debian: hidapi's own Windows
# backend from the source package of the hidapi the Linux build uses, and GoogleTest from its
# packaged sources. scripts/build-windows.sh fetches and unpacks hidapi and passes the folder.
if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "The Windows build is a cross build: use cmake/mingw-w64-x86_64.cmake")
endif()

set(LOADER_HIDAPI_SOURCE_DIR "" CACHE PATH
  "Unpacked hidapi source package (apt-get source hidapi), for its windows/ backend")
set(LOADER_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest's sources (Debian package googletest)")
if(NOT EXISTS "${LOADER_HIDAPI_SOURCE_DIR}/windows/hid.c")
  message(FATAL_ERROR "LOADER_HIDAPI_SOURCE_DIR='${LOADER_HIDAPI_SOURCE_DIR}' holds no "
    "windows/hid.c: run scripts/build-windows.sh, which fetches hidapi's source package")
endif()

enable_language(C)
# Icons, version information and manifests in both programs.
enable_language(RC)

# hidapi's backend on the Windows HID class driver, as a static library. It loads hid.dll and
# cfgmgr32.dll itself at hid_init; SetupAPI lists the devices where cfgmgr32 cannot (Wine), by
# scripts/build-windows.sh's patch. Not our code: built without our warning flags.
add_library(hidapi_winapi STATIC ${LOADER_HIDAPI_SOURCE_DIR}/windows/hid.c)
target_include_directories(hidapi_winapi SYSTEM PUBLIC ${LOADER_HIDAPI_SOURCE_DIR}/hidapi)
target_include_directories(hidapi_winapi PRIVATE ${LOADER_HIDAPI_SOURCE_DIR}/windows)
set_target_properties(hidapi_winapi PROPERTIES COMPILE_OPTIONS "" C_STANDARD 11)
target_link_libraries(hidapi_winapi PUBLIC setupapi)
add_library(hidapi::winapi ALIAS hidapi_winapi)

# Ours include <windows.h> without its min and max macros.
add_compile_definitions(NOMINMAX)
# GCC 12 sees overlapping copies inside std::string at -O3 where there are none.
add_compile_options(-Wno-restrict)

# Programs of this build that run while building (the sample image writer) or under ctest run
# under Wine. Without a WINEPREFIX of the caller's, the build keeps a prefix of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${PROJECT_SOURCE_DIR}/tests/gui/windows/wine-run.sh --default-prefix ${CMAKE_BINARY_DIR}/wine-prefix)

# nlohmann-json from Debian's package, header-only. The cross compiler must not search the build
# machine's /usr/include (its C library headers would win over MinGW's), so it sees a folder of
# its own holding only a link to the nlohmann headers.
find_path(LOADER_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(LOADER_NLOHMANN_LINK_DIR ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${LOADER_NLOHMANN_LINK_DIR})
file(CREATE_LINK ${LOADER_NLOHMANN_INCLUDE_DIR}/nlohmann ${LOADER_NLOHMANN_LINK_DIR}/nlohmann
  SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${LOADER_NLOHMANN_LINK_DIR})

# toml++ from Debian's package, header-only, seen the same way: a folder holding only its link.
find_path(LOADER_TOML_SYSTEM_DIR toml++/toml.h PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(LOADER_TOML_INCLUDE_DIR ${CMAKE_BINARY_DIR}/toml-include)
file(MAKE_DIRECTORY ${LOADER_TOML_INCLUDE_DIR})
file(CREATE_LINK ${LOADER_TOML_SYSTEM_DIR}/toml++ ${LOADER_TOML_INCLUDE_DIR}/toml++ SYMBOLIC)
