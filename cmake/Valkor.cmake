# Shared build helpers for the program, the plug-ins, tests and benchmarks.

# valkor_add_plugin(<target> SOURCES ... [LIBS ...] [OUTPUT_DIR dir])
# A real Qt plug-in: a MODULE library beside the program (or in OUTPUT_DIR) that
# finds the contract library through $ORIGIN. Symbols are hidden so that classes of
# the same name in different plug-ins never clash.
function(valkor_add_plugin target)
    cmake_parse_arguments(P "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
    if(NOT P_OUTPUT_DIR)
        set(P_OUTPUT_DIR ${VALKOR_BIN_DIR})
    endif()
    add_library(${target} MODULE ${P_SOURCES})
    target_link_libraries(${target} PRIVATE valkorcontract ${P_LIBS})
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        BUILD_RPATH "$ORIGIN"
        INSTALL_RPATH "$ORIGIN")
endfunction()

# valkor_add_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [PROCESSORS n])
# A GoogleTest executable with a Qt application object (offscreen platform).
function(valkor_add_gtest target)
    cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE valkor_test_main ${T_LIBS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_PROCESSORS)
        list(APPEND props PROCESSORS ${T_PROCESSORS})
    endif()
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ${props})
endfunction()

# valkor_add_bench(<target> SOURCES ... [LIBS ...])
# A Google Benchmark executable in build/bench; benchmarks print figures and are
# never run as tests.
function(valkor_add_bench target)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${B_SOURCES})
    target_link_libraries(${target} PRIVATE benchmark::benchmark benchmark::benchmark_main valkorcontract ${B_LIBS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
