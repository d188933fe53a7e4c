# Code signing of the build's executables.
#
# The signing anchor is the root of trust compiled into every program: a signature counts only
# when its team certificate was signed by the anchor's private key. The defaults below are the
# DEVELOPMENT material in signing/dev/, whose private keys are in the repository for everyone to
# see: a build that is to be trusted sets all three variables to its own material.
set(KESTROVA_SIGNING_ANCHOR "${PROJECT_SOURCE_DIR}/signing/dev/anchor.key.pub" CACHE FILEPATH
    "Ed25519 public key (PEM) compiled in as the signing anchor; the default is development-only")
set(KESTROVA_SIGNING_KEY "${PROJECT_SOURCE_DIR}/signing/dev/team.key" CACHE FILEPATH
    "Team Ed25519 private key (PEM) the build signs its executables with; the default is development-only")
set(KESTROVA_SIGNING_CERT "${PROJECT_SOURCE_DIR}/signing/dev/team.cert" CACHE FILEPATH
    "Team certificate for KESTROVA_SIGNING_KEY, issued by the anchor; the default is development-only")

if(NOT EXISTS "${KESTROVA_SIGNING_ANCHOR}" OR IS_DIRECTORY "${KESTROVA_SIGNING_ANCHOR}")
    message(FATAL_ERROR "KESTROVA_SIGNING_ANCHOR: no such file: ${KESTROVA_SIGNING_ANCHOR}")
endif()
file(READ "${KESTROVA_SIGNING_ANCHOR}" KESTROVA_SIGNING_ANCHOR_PEM)
string(REPLACE "\r" "" KESTROVA_SIGNING_ANCHOR_PEM "${KESTROVA_SIGNING_ANCHOR_PEM}")
# Only base64 lines between the markers: the text is pasted into a C++ raw string literal.
if(NOT KESTROVA_SIGNING_ANCHOR_PEM MATCHES
        "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+-----END PUBLIC KEY-----\n*$")
    message(FATAL_ERROR "KESTROVA_SIGNING_ANCHOR: ${KESTROVA_SIGNING_ANCHOR} is not a PEM public key "
                        "(expected -----BEGIN PUBLIC KEY----- ... -----END PUBLIC KEY-----)")
endif()
# An Ed25519 key in this form is always the same 12-byte prefix and 32 key bytes: 60 characters.
string(REGEX REPLACE "-----[A-Z ]+-----|\n" "" _anchor_body "${KESTROVA_SIGNING_ANCHOR_PEM}")
string(LENGTH "${_anchor_body}" _anchor_length)
if(NOT _anchor_body MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$" OR NOT _anchor_length EQUAL 60)
    message(FATAL_ERROR "KESTROVA_SIGNING_ANCHOR: ${KESTROVA_SIGNING_ANCHOR} is not an Ed25519 public key")
endif()
foreach(_signing_file KESTROVA_SIGNING_KEY KESTROVA_SIGNING_CERT)
    if(NOT EXISTS "${${_signing_file}}" OR IS_DIRECTORY "${${_signing_file}}")
        message(FATAL_ERROR "${_signing_file}: no such file: ${${_signing_file}}")
    endif()
endforeach()
# Git keeps no permission bits but the executable one, so a fresh checkout leaves the
# development private keys readable by everyone on the machine; narrow them to their owner.
foreach(_dev_key anchor.key team.key)
    if(EXISTS "${PROJECT_SOURCE_DIR}/signing/dev/${_dev_key}")
        file(CHMOD "${PROJECT_SOURCE_DIR}/signing/dev/${_dev_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTROVA_SIGNING_ANCHOR}")

# The development anchor is the one whose private key everybody can read in the repository: a copy
# built with it trusts whatever anyone signs. A release or a package made with it says so loudly,
# and the package build refuses it unless it is declared a development package (cmake/Package.cmake).
option(KESTROVA_DEV_PACKAGE "Allow packages of a build whose signing anchor is the development one" OFF)
set(KESTROVA_DEVELOPMENT_ANCHOR OFF)
if(EXISTS "${PROJECT_SOURCE_DIR}/signing/dev/anchor.key.pub")
    file(READ "${PROJECT_SOURCE_DIR}/signing/dev/anchor.key.pub" _dev_anchor_pem)
    string(REPLACE "\r" "" _dev_anchor_pem "${_dev_anchor_pem}")
    string(STRIP "${_dev_anchor_pem}" _dev_anchor_pem)
    string(STRIP "${KESTROVA_SIGNING_ANCHOR_PEM}" _anchor_pem)
    if(_anchor_pem STREQUAL _dev_anchor_pem)
        set(KESTROVA_DEVELOPMENT_ANCHOR ON)
    endif()
endif()
if(KESTROVA_DEVELOPMENT_ANCHOR AND (CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" OR KESTROVA_DEV_PACKAGE))
    message(WARNING
        "\n"
        "******************************************************************************\n"
        "  DEVELOPMENT SIGNING KEYS\n"
        "  This build trusts the development anchor of signing/dev/, whose private keys\n"
        "  are in the repository for anyone to read: whatever anyone signs with them is\n"
        "  accepted as the helper, the extension, the desktop app or the engine.\n"
        "  Never ship it. A release sets KESTROVA_SIGNING_ANCHOR, KESTROVA_SIGNING_KEY\n"
        "  and KESTROVA_SIGNING_CERT to its own material.\n"
        "******************************************************************************")
    if(KESTROVA_DEV_PACKAGE)
        message(WARNING "KESTROVA_DEV_PACKAGE=ON: its packages are DEVELOPMENT packages and say so.")
    endif()
endif()

# The platform library compiles this file in.
set(KESTROVA_SIGNING_ANCHOR_SOURCE "${PROJECT_BINARY_DIR}/generated/SigningAnchor.cpp")
configure_file("${PROJECT_SOURCE_DIR}/platform/codesign/SigningAnchor.cpp.in"
               "${KESTROVA_SIGNING_ANCHOR_SOURCE}" @ONLY)

# kestrova_sign(TARGET IDENTIFIER)
# Signs an executable target under IDENTIFIER right after every link, with the build's team key
# and certificate. Every deliverable and every test peer is signed this way.
function(kestrova_sign target identifier)
    add_dependencies(${target} kestrova-codesign)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND $<TARGET_FILE:kestrova-codesign> sign
                --key "${KESTROVA_SIGNING_KEY}" --cert "${KESTROVA_SIGNING_CERT}"
                --identifier "${identifier}" "$<TARGET_FILE:${target}>"
        COMMENT "Signing ${target} as ${identifier}"
        VERBATIM)
endfunction()
