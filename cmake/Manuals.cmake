# Man pages (scdoc sources in man/), the documents and the shell completion, installed with the
# component they describe. Pages are made and compressed at build time (gzip -n, so that the bytes
# do not depend on when they were made).
find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)

set(_pages
    "com.kestrovaapp.network-capture.8:capture"
    "kestrova-desktop.1:tools"
    "kestrova-engine.1:tools"
    "kestrova-codesign.1:tools"
    "kestrova-soak.1:tools")
set(_made "")
foreach(_page IN LISTS _pages)
    string(REPLACE ":" ";" _page "${_page}")
    list(GET _page 0 _name)
    list(GET _page 1 _component)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section "${_name}")
    set(_source "${PROJECT_SOURCE_DIR}/man/${_name}.scd")
    set(_out "${PROJECT_BINARY_DIR}/man/${_name}.gz")
    add_custom_command(OUTPUT "${_out}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
        COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" "${SCDOC}" "${_source}" "${GZIP}" "${_out}"
        DEPENDS "${_source}"
        COMMENT "Man page ${_name}"
        VERBATIM)
    list(APPEND _made "${_out}")
    install(FILES "${_out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}" COMPONENT ${_component})
endforeach()
add_custom_target(kestrova-man ALL DEPENDS ${_made})

# Each package's documents: its copyright, its changelog, and the README with the capture.
foreach(_component_package "capture:kestrova-capture" "tools:kestrova-capture-tools")
    string(REPLACE ":" ";" _component_package "${_component_package}")
    list(GET _component_package 0 _component)
    list(GET _component_package 1 _package)
    set(_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}")
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${_docdir}" COMPONENT ${_component})
    install(FILES "${PROJECT_BINARY_DIR}/man/changelog.gz" DESTINATION "${_docdir}" COMPONENT ${_component})
endforeach()
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/man/changelog.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\"" "${GZIP}" "${PROJECT_SOURCE_DIR}/packaging/changelog"
            "${PROJECT_BINARY_DIR}/man/changelog.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    VERBATIM)
add_custom_target(kestrova-changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/man/changelog.gz")
add_dependencies(kestrova-man kestrova-changelog)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova-capture"
        COMPONENT capture)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/kestrova-desktop.bash"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions"
        RENAME kestrova-desktop COMPONENT tools)
