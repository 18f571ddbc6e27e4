# The Windows build beside the host build: scripts/build-windows-sdk makes the libraries once
# (cached outside the build tree), then the whole project is cross-built with mingw-w64 into
# <build>/windows as part of the host build, and tests/windows runs it under Wine.
# -DVOSTREL_WINDOWS=OFF leaves it out.
option(VOSTREL_WINDOWS "Build the product for Windows with mingw-w64 and test it under Wine" ON)
if(NOT VOSTREL_WINDOWS)
    return()
endif()

# The desktop application, the screens tool and their suites for Windows (static Qt from the
# same set); -DVOSTREL_WINDOWS_APP=OFF keeps the Windows build to the engine and the console
# programs.
option(VOSTREL_WINDOWS_APP "Build the desktop application and its tests for Windows too" ON)

# Jobs of the Windows build and of the library set: every processor, as long as each has
# about 1.5 GB of the memory free now (a static Qt program links in about 1 GB).
# nproc counts the processors this process may use (a narrower affinity or container counts).
execute_process(COMMAND nproc OUTPUT_VARIABLE host_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE nproc_rc)
if(NOT nproc_rc EQUAL 0 OR NOT host_cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT host_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
cmake_host_system_information(RESULT host_free_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
math(EXPR jobs_by_memory "${host_free_mb} / 1536")
set(default_jobs ${host_cores})
if(jobs_by_memory LESS default_jobs)
    set(default_jobs ${jobs_by_memory})
endif()
if(default_jobs LESS 1)
    set(default_jobs 1)
endif()
set(VOSTREL_WINDOWS_JOBS ${default_jobs} CACHE STRING
    "Parallel jobs of the Windows build (default: the processors, as memory allows)")
# vostrel_library_set(VAR HINT SCRIPT [ARGS...]): runs scripts/SCRIPT, which builds its set of
# Windows libraries once and prints its folder; VAR gets the folder. HINT says how to do without.
function(vostrel_library_set var hint script)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env JOBS=${VOSTREL_WINDOWS_JOBS}
                ${PROJECT_SOURCE_DIR}/scripts/${script} ${ARGN}
        OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
        message(FATAL_ERROR "scripts/${script} failed (${rc}); ${hint}")
    endif()
    set(${var} ${dir} PARENT_SCOPE)
endfunction()

set(VOSTREL_WINDOWS_SDK_DIR "" CACHE PATH
    "A ready set of the Windows libraries (default: the one scripts/build-windows-sdk makes)")
if(VOSTREL_WINDOWS_SDK_DIR)
    set(sdk ${VOSTREL_WINDOWS_SDK_DIR})
else()
    message(STATUS "Windows libraries: scripts/build-windows-sdk (the first run takes about 10 minutes on 15 cores)")
    vostrel_library_set(sdk "-DVOSTREL_WINDOWS=OFF skips the Windows build" build-windows-sdk)
endif()
set(VOSTREL_WINDOWS_SDK ${sdk})

# MuPDF for the report preview, built from the SDK once (scripts/build-windows-mupdf).
option(VOSTREL_WINDOWS_PREVIEW "Render the report preview of the Windows build with MuPDF" ON)
set(VOSTREL_WINDOWS_MUPDF_DIR "" CACHE PATH
    "A ready MuPDF for Windows (default: the one scripts/build-windows-mupdf makes)")
set(mupdf "")
if(VOSTREL_WINDOWS_PREVIEW AND VOSTREL_WINDOWS_MUPDF_DIR)
    set(mupdf ${VOSTREL_WINDOWS_MUPDF_DIR})
elseif(VOSTREL_WINDOWS_PREVIEW)
    message(STATUS "MuPDF for Windows: scripts/build-windows-mupdf (the first run takes about 2 minutes)")
    vostrel_library_set(mupdf "-DVOSTREL_WINDOWS_PREVIEW=OFF builds without it"
                        build-windows-mupdf ${sdk})
endif()
set(VOSTREL_WINDOWS_MUPDF ${mupdf})
if(mupdf)
    set(mupdf_switch ON)
else()
    set(mupdf_switch OFF)
endif()

include(ExternalProject)
set(VOSTREL_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${VOSTREL_WINDOWS_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/windows-ep
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
        -DVOSTREL_WINDOWS_SDK=${VOSTREL_WINDOWS_SDK}
        -DVOSTREL_WINDOWS_MUPDF=${VOSTREL_WINDOWS_MUPDF}
        -DVOSTREL_MUPDF=${mupdf_switch}
        -DCMAKE_BUILD_TYPE=Release
        -DVOSTREL_WERROR=${VOSTREL_WERROR}
        -DVOSTREL_BUILD_TESTS=${VOSTREL_BUILD_TESTS}
        -DVOSTREL_BUILD_APP=${VOSTREL_WINDOWS_APP}
        -DVOSTREL_BUILD_BENCH=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${VOSTREL_WINDOWS_DIR} --parallel ${VOSTREL_WINDOWS_JOBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
