# The corpus replay: each fuzz target's entry function built with a main() of
# our own (ReplayMain.cpp, no libFuzzer) and run as a CTest test over every
# file of its corpus, in every build of the test suite and with any compiler.
# Included from tests/CMakeLists.txt.
add_library(kestrova_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/ReplayMain.cpp)
kestrova_include_root(kestrova_fuzz_replay_main PUBLIC fuzz)
target_link_libraries(kestrova_fuzz_replay_main PUBLIC base PRIVATE kestrova_warnings)

function(kestrova_fuzz_target name source)
    set(target fuzz-replay-${name})
    add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE kestrova_fuzz_replay_main ${ARGN} kestrova_warnings)
    add_test(NAME fuzz-replay.${name}
             COMMAND ${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corpus/${name})
    set_tests_properties(fuzz-replay.${name} PROPERTIES TIMEOUT 300)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)
