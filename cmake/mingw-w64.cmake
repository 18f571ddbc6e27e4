# Cross toolchain: 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no libgcc, libstdc++ or winpthread DLLs needed at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The project's own Windows libraries (scripts/build-windows-sdk), searched before mingw's.
if(VOSTREL_WINDOWS_SDK)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${VOSTREL_WINDOWS_SDK})
    list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOSTREL_WINDOWS_SDK)
endif()
