# cmake -DVOSTREL_ROOT=... -DWINDOWS_BUILD_DIR=... -DJOBS=n -P windows_build.cmake
# Cross-builds GoogleTest (once) and then the platform layer with its tests for Windows.
set(toolchain ${VOSTREL_ROOT}/cmake/mingw-w64.cmake)
set(gtest_build ${WINDOWS_BUILD_DIR}/googletest-build)
set(gtest_prefix ${WINDOWS_BUILD_DIR}/googletest)
if(NOT JOBS)
    set(JOBS 4)
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Command failed (${rc}): ${ARGN}")
    endif()
endfunction()

if(NOT EXISTS ${gtest_prefix}/lib/cmake/GTest/GTestConfig.cmake)
    run(${CMAKE_COMMAND} -S /usr/src/googletest -B ${gtest_build} -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX=${gtest_prefix} -Dgtest_disable_pthreads=OFF
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)
    run(${CMAKE_COMMAND} --build ${gtest_build} --parallel ${JOBS})
    run(${CMAKE_COMMAND} --install ${gtest_build})
endif()

set(build ${WINDOWS_BUILD_DIR}/platform)
run(${CMAKE_COMMAND} -S ${VOSTREL_ROOT}/cmake/windows-platform -B ${build} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DVOSTREL_ROOT=${VOSTREL_ROOT} -DVOSTREL_WERROR=ON
    -DGTest_DIR=${gtest_prefix}/lib/cmake/GTest)
run(${CMAKE_COMMAND} --build ${build} --parallel ${JOBS})
