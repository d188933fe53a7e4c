# Each library is included as "folder/Name.hpp" through an include root of its own: a folder of the
# build tree that holds a link to its source folder and nothing else. A target reaches only the
# headers of itself and of what it links, so a layer that includes one above it fails to build
# (the layers, lowest first: base, platform, ipc, lifecycle, provider and helper, tools, tests).

# kestrova_include_root(TARGET SCOPE FOLDER): FOLDER (relative to the source tree, e.g.
# tools/engine) becomes reachable to TARGET, and with SCOPE PUBLIC or INTERFACE to whatever links it.
function(kestrova_include_root target scope folder)
    string(REPLACE "/" "-" _name "${folder}")
    set(_root "${CMAKE_BINARY_DIR}/include-roots/${_name}")
    set(_link "${_root}/${folder}")
    if(NOT IS_SYMLINK "${_link}")
        get_filename_component(_parent "${_link}" DIRECTORY)
        file(MAKE_DIRECTORY "${_parent}")
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${_link}" SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} "${_root}")
endfunction()
