# What the tests need, so that a test run builds that and nothing else (Makefile test targets):
#
#   kestrova-tests             every test executable, corpus replay and program the tests start
#   kestrova-tests-concurrent  the same for the tests labelled "concurrent" (the only ones run
#                              under ThreadSanitizer)
#
# Both are made from the targets that exist, so a new test or test peer joins them by itself. A
# test executable is one whose name ends in _test or that replays a fuzz corpus; every other
# executable of the project counts as a program the tests may start, except the benchmarks and the
# channel demo and the libFuzzer targets, which no test runs, and the soak, which only the (unlabelled) soak test runs.
function(_kestrova_collect_executables directory out)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    set(found "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        _kestrova_collect_executables("${subdirectory}" below)
        list(APPEND found ${below})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

_kestrova_collect_executables("${PROJECT_SOURCE_DIR}" _kestrova_executables)
get_property(_kestrova_concurrent GLOBAL PROPERTY KESTROVA_CONCURRENT_TESTS)
set(_kestrova_all_tests "")
set(_kestrova_concurrent_tests "")
foreach(_target IN LISTS _kestrova_executables)
    if(_target MATCHES "^bench-" OR (_target MATCHES "^fuzz-" AND NOT _target MATCHES "^fuzz-replay-")
       OR _target STREQUAL "kestrova-channel-demo")
        continue()
    endif()
    list(APPEND _kestrova_all_tests ${_target})
    if(_target MATCHES "_test$" OR _target MATCHES "^fuzz-replay-")
        if(NOT _target IN_LIST _kestrova_concurrent)
            continue()
        endif()
    elseif(_target STREQUAL "kestrova-soak")
        continue()
    endif()
    list(APPEND _kestrova_concurrent_tests ${_target})
endforeach()
add_custom_target(kestrova-tests)
# The package test installs the man pages and documents too.
add_dependencies(kestrova-tests ${_kestrova_all_tests} kestrova-man)
add_custom_target(kestrova-tests-concurrent)
add_dependencies(kestrova-tests-concurrent ${_kestrova_concurrent_tests})
