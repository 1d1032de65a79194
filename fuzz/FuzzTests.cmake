# Builds the fuzz targets of fuzz/ with clang when it links -fsanitize=fuzzer, and runs each as a
# test for a bounded time on its kept seeds (fuzz/seeds/<name>) and a corpus it grows in the build
# folder. Without such a clang the tests are not made, and configuring says so.
set(PS_FUZZ_TARGETS fuzz_countrows fuzz_relayframes fuzz_mailxml fuzz_sitefile fuzz_storedconfigs
    fuzz_subscriptionmap fuzz_dataarchive)
set(PS_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")

find_program(PS_FUZZ_CXX NAMES clang++)
if(PS_FUZZ_CXX AND NOT DEFINED PS_FUZZ_CXX_WORKS)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzcheck/fuzzcheck.cpp
        "#include <cstddef>\n#include <cstdint>\n"
        "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${PS_FUZZ_CXX} -fsanitize=fuzzer,address ${CMAKE_BINARY_DIR}/fuzzcheck/fuzzcheck.cpp
                        -o ${CMAKE_BINARY_DIR}/fuzzcheck/fuzzcheck
                    RESULT_VARIABLE fuzz_check_result OUTPUT_QUIET ERROR_QUIET)
    if(fuzz_check_result EQUAL 0)
        set(PS_FUZZ_CXX_WORKS ON CACHE INTERNAL "clang++ links -fsanitize=fuzzer")
    else()
        set(PS_FUZZ_CXX_WORKS OFF CACHE INTERNAL "clang++ links -fsanitize=fuzzer")
    endif()
endif()

if(NOT PS_FUZZ_CXX_WORKS)
    message(STATUS "clang++ with -fsanitize=fuzzer not found: the fuzz tests are not built")
    return()
endif()

include(ExternalProject)
set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(fuzz_targets
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
    BINARY_DIR ${fuzz_build}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${PS_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQt5_DIR=${Qt5_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
foreach(target IN LISTS PS_FUZZ_TARGETS)
    set(corpus ${fuzz_build}/corpus/${target})
    file(MAKE_DIRECTORY ${corpus})
    # Leaks are not looked for: Qt's one-time allocations (caches, globals) read as leaks.
    add_test(NAME ${target}
        COMMAND ${fuzz_build}/${target} -max_total_time=${PS_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                -detect_leaks=0
                -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix=${fuzz_build}/${target}-
                ${corpus} ${PROJECT_SOURCE_DIR}/fuzz/seeds/${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 ENVIRONMENT "KORBLOG_STDERR=0;ASAN_OPTIONS=detect_leaks=0")
endforeach()
