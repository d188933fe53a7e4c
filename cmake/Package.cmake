# Debian packages (`make package`, CPack's DEB generator), from the build folder's own binaries:
#
#   kestrova-capture        the helper with the extension beside it (component "capture"); its
#                           maintainer scripts create the capture group and nothing else, so that
#                           activation stays with the helper's prepare, which verifies the shipped
#                           extension and installs the one activated copy with its capabilities
#   kestrova-capture-tools  the reference desktop app, engine, signing tool and soak
#
# The install strips (CPACK_STRIP_FILES) before each executable is signed at its installed path
# (cmake/Install.cmake). Dependencies come from the shared libraries actually linked
# (dpkg-shlibdeps). A build whose signing anchor is the development one is refused
# (packaging/PackageChecks.cmake.in) unless KESTROVA_DEV_PACKAGE is on, and then its packages
# call themselves development packages.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrova-capture")
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_CONTACT "Kestrova capture team <capture@kestrova.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# kestrova-capture-tools depends on the kestrova-capture of the same build.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL capture tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SOURCE "kestrova-capture")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrova.example/capture")

set(_dev_note "")
if(KESTROVA_DEVELOPMENT_ANCHOR)
    set(_dev_note "\n\nDEVELOPMENT PACKAGE: signed with the development keys of the source\nrepository, whose private keys anyone can read; for testing only.")
endif()

set(CPACK_DEBIAN_CAPTURE_PACKAGE_NAME "kestrova-capture")
set(CPACK_DEBIAN_CAPTURE_FILE_NAME DEB-DEFAULT)
# groupadd (passwd) for the capture group.
set(CPACK_DEBIAN_CAPTURE_PACKAGE_DEPENDS "passwd")
set(CPACK_COMPONENT_CAPTURE_DESCRIPTION
    "hands a machine's outgoing flows to a capture engine\nThe capture helper and the capture extension: the extension is a transparent\nproxy that hands every outgoing TCP and UDP flow of the machine, with the\nprocess that opened it, to a local capture engine; the helper, run by the\ndesktop app or the engine, prepares, starts, stops and reports capture\nsessions.\n\nMembers of the group kestrova-capture may capture once an administrator has\nrun the helper's prepare.${_dev_note}")
set(CPACK_DEBIAN_CAPTURE_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "kestrova-capture-tools")
set(CPACK_DEBIAN_TOOLS_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_TOOLS_DEPENDS capture)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "reference desktop app, capture engine and signing tool for kestrova-capture\nThe reference peers of the capture system: kestrova-desktop runs the capture\nhelper and the reference engine, kestrova-engine relays and logs every\ncaptured flow, kestrova-codesign makes keys, team certificates and code\nsignatures, and kestrova-soak runs the installed system under load.${_dev_note}")

configure_file("${PROJECT_SOURCE_DIR}/packaging/PackageChecks.cmake.in"
               "${PROJECT_BINARY_DIR}/PackageChecks.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/PackageChecks.cmake")
include(CPack)
