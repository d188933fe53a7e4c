# Installation: `cmake --install BUILD --prefix DIR` gives a tree that works from DIR.
#
#   DIR/libexec/kestrova-capture/   the helper with the extension beside it (component "capture"),
#                                   and the reference tools that run it (component "tools")
#   DIR/bin/                        kestrova-codesign, and links to the desktop app, the engine
#                                   and the soak, which find the programs beside their real file
#   DIR/share/man, DIR/share/doc, DIR/share/bash-completion
#
# Signatures cover the installed bytes: an installed executable is stripped first (when the
# install strips, as a package build does) and signed at its installed path afterwards, with the
# build's team key, and verified there. A signature made before a strip would not survive it.
include(GNUInstallDirs)

set(KESTROVA_PRODUCT_FOLDER "kestrova-capture")
set(KESTROVA_INSTALL_PROGRAMDIR "${CMAKE_INSTALL_LIBEXECDIR}/${KESTROVA_PRODUCT_FOLDER}")

# kestrova_install_program(TARGET COMPONENT DESTINATION [IDENTIFIER ID])
function(kestrova_install_program target component destination)
    cmake_parse_arguments(ARG "" "IDENTIFIER" "" ${ARGN})
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}" COMPONENT ${component})
    if(NOT ARG_IDENTIFIER)
        return()
    endif()
    if(IS_ABSOLUTE "${destination}")
        set(installed "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
    else()
        set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
    endif()
    install(CODE "
        execute_process(
            COMMAND \"$<TARGET_FILE:kestrova-codesign>\" sign
                    --key \"${KESTROVA_SIGNING_KEY}\" --cert \"${KESTROVA_SIGNING_CERT}\"
                    --identifier \"${ARG_IDENTIFIER}\" \"${installed}\"
            RESULT_VARIABLE signed)
        if(NOT signed EQUAL 0)
            message(FATAL_ERROR \"cannot sign the installed ${installed}\")
        endif()
        execute_process(
            COMMAND \"$<TARGET_FILE:kestrova-codesign>\" verify --identifier \"${ARG_IDENTIFIER}\" \"${installed}\"
            OUTPUT_QUIET RESULT_VARIABLE verified)
        if(NOT verified EQUAL 0)
            message(FATAL_ERROR \"the installed ${installed} does not verify as ${ARG_IDENTIFIER}\")
        endif()
        message(STATUS \"Signed: ${installed} as ${ARG_IDENTIFIER}\")"
        COMPONENT ${component})
endfunction()

# kestrova_install_link(NAME COMPONENT): DIR/bin/NAME, a relative link to the program of that name
# in the product folder. Programs that run their neighbours find them through /proc/self/exe,
# which names the link's target.
function(kestrova_install_link name component)
    set(link "${PROJECT_BINARY_DIR}/install-links/${name}")
    file(RELATIVE_PATH target "/${CMAKE_INSTALL_BINDIR}" "/${KESTROVA_INSTALL_PROGRAMDIR}/${name}")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/install-links")
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
    install(FILES "${link}" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${component})
endfunction()
