# Precompiled headers: the Boost.Asio, nlohmann::json, GoogleTest and standard headers that almost
# every file of the project parses, parsed once per build folder instead of once per file.
#
# Two headers are made, each by a target of its own with the flags its users compile with:
#
#   kestrova_pch_library  the standard headers, Boost.Asio and nlohmann::json, for every target
#                         that links both (the platform layer and everything above it)
#   kestrova_pch_tests    the same and GoogleTest, for every target that links GoogleTest
#
# Only headers of the project's dependencies go in, never one of the project's own: a target sees
# through them nothing its own links do not give it, so the layers' include boundaries stay as
# they are (ctest upward_includes). Which header a target uses follows from what it links, so a
# new target joins by itself. The compiler refuses a precompiled header made with other flags
# (-Winvalid-pch, an error here), so a mismatch cannot pass unnoticed.
#
# They are made where the compiler does not optimise (the sanitizer folders, Debug). In an
# optimised folder g++ 12 inlines std::string's operator+ differently once <string> comes from a
# precompiled header, and its -Warray-bounds, -Wstringop-overflow and -Wstringop-overread then
# report copies past a string's local buffer that are not there (in libstdc++'s char_traits::copy,
# the same family of false positives as the -Wrestrict one in CMakeLists.txt); those checks stay on
# there, and the parsing the header saves is a small part of an optimised compile anyway.
# KESTROVA_PCH=OFF builds without them, which also shows a file that does not include what it uses.
# The libFuzzer folder builds without them: there the libraries carry instrumentation flags the
# other targets do not.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT KESTROVA_FUZZ)
    set(_pch_default ON)
else()
    set(_pch_default OFF)
endif()
option(KESTROVA_PCH "Precompile the dependencies' headers that most files include (Debug folders)" ${_pch_default})
if(NOT KESTROVA_PCH)
    return()
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    message(FATAL_ERROR "KESTROVA_PCH: g++ 12 reports false string overflows in an optimised build with "
                        "precompiled headers; use it only with CMAKE_BUILD_TYPE=Debug")
endif()

set(_kestrova_pch_headers
    <algorithm>
    <array>
    <chrono>
    <cstddef>
    <cstdint>
    <cstring>
    <deque>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <mutex>
    <optional>
    <span>
    <string>
    <string_view>
    <system_error>
    <thread>
    <utility>
    <variant>
    <vector>
    <boost/asio/any_completion_handler.hpp>
    <boost/asio/any_io_executor.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/local/stream_protocol.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/system/error_code.hpp>
    <boost/system/result.hpp>
    <nlohmann/json.hpp>)

# A precompiled header needs a target with a source to make it: an empty one.
set(_pch_source "${CMAKE_BINARY_DIR}/precompiled/empty.cpp")
if(NOT EXISTS "${_pch_source}")
    file(WRITE "${_pch_source}" "")
endif()

add_library(kestrova_pch_library OBJECT "${_pch_source}")
target_link_libraries(kestrova_pch_library PRIVATE kestrova_asio nlohmann_json::nlohmann_json kestrova_warnings)
target_precompile_headers(kestrova_pch_library PRIVATE ${_kestrova_pch_headers})

add_library(kestrova_pch_tests OBJECT "${_pch_source}")
target_link_libraries(kestrova_pch_tests PRIVATE kestrova_asio nlohmann_json::nlohmann_json GTest::gtest kestrova_warnings)
target_precompile_headers(kestrova_pch_tests PRIVATE ${_kestrova_pch_headers} <gtest/gtest.h>)

# Whether TARGET links LIBRARY, directly or through what it links.
function(_kestrova_links target library out)
    set(seen "")
    set(pending ${target})
    set(found OFF)
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        if(current STREQUAL library)
            set(found ON)
            break()
        endif()
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        get_target_property(type ${current} TYPE)
        set(links "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(direct ${current} LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND links ${interface})
        endif()
        foreach(link IN LISTS links)
            # $<LINK_ONLY:x> from a static library's private links.
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
            if(NOT link MATCHES "^\\$<")
                list(APPEND pending ${link})
            endif()
        endforeach()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_kestrova_use_precompiled directory)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
           OR target MATCHES "^kestrova_pch_")
            continue()
        endif()
        # Generated code keeps its own flags (proto/).
        get_target_property(sources ${target} SOURCES)
        set(cxx OFF)
        foreach(source IN LISTS sources)
            if(source MATCHES "\\.cpp$")
                set(cxx ON)
                break()
            endif()
        endforeach()
        if(NOT cxx)
            continue()
        endif()
        _kestrova_links(${target} GTest::gtest tests)
        _kestrova_links(${target} kestrova_asio asio)
        _kestrova_links(${target} nlohmann_json::nlohmann_json json)
        if(tests AND asio AND json)
            target_precompile_headers(${target} REUSE_FROM kestrova_pch_tests)
        elseif(asio AND json AND NOT tests)
            target_precompile_headers(${target} REUSE_FROM kestrova_pch_library)
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        _kestrova_use_precompiled("${subdirectory}")
    endforeach()
endfunction()

_kestrova_use_precompiled("${PROJECT_SOURCE_DIR}")
