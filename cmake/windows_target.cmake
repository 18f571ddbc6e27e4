# Settings of the Windows build itself (configured with cmake/mingw-w64.cmake and
# -DVOSTREL_WINDOWS_SDK=<folder printed by scripts/build-windows-sdk>).

# nlohmann/json is header-only: expose the host's copy alone, not the rest of /usr/include.
find_path(VOSTREL_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(nlohmann_dir ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${nlohmann_dir})
file(CREATE_LINK ${VOSTREL_NLOHMANN_INCLUDE}/nlohmann ${nlohmann_dir}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_dir})
set(nlohmann_json_FOUND TRUE)

# vostrel_windows_resources(TARGET DESCRIPTION): the program icon and its version block.
set(VOSTREL_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/windows_resources.rc.in)
function(vostrel_windows_resources target description)
    get_target_property(output ${target} OUTPUT_NAME)
    if(NOT output)
        set(output ${target})
    endif()
    set(VOSTREL_RC_DESCRIPTION "${description}")
    set(VOSTREL_RC_FILE_NAME "${output}.exe")
    set(VOSTREL_RC_ICON "${PROJECT_SOURCE_DIR}/assets/logo.ico")
    configure_file(${VOSTREL_RC_TEMPLATE} ${CMAKE_BINARY_DIR}/resources/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/resources/${target}.rc)
endfunction()

# The SDK's pkg-config files alone; its OpenSSL as static libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${VOSTREL_WINDOWS_SDK}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${VOSTREL_WINDOWS_SDK})

# MuPDF for the report preview (scripts/build-windows-mupdf), beside the SDK.
if(VOSTREL_WINDOWS_MUPDF)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${VOSTREL_WINDOWS_MUPDF})
    set(ENV{PKG_CONFIG_LIBDIR} "${VOSTREL_WINDOWS_MUPDF}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()

# -O2: at -O3 GCC 12 warns falsely (-Wrestrict) inside libstdc++'s string code.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Release programs without their symbol tables: the static Qt ones are half the size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s")
