# What an installation holds, and the Debian package made of it (scripts/package).
#
# Destinations are relative to the root of the system they go to: CMAKE_INSTALL_PREFIX is "/" by
# default, so `cmake --install <build>` installs the product into /opt/Tavrin/Korvel, and
# `cmake --install <build> --prefix DIR` lays the same tree out below DIR (DIR/opt/Tavrin/Korvel,
# DIR/usr/share/doc/tavrin-korvel). The package carries exactly this tree.
#
# The installation folder holds the programs and the provider library, each with its ".version"
# side file (the file version the installation check and the updater read), the program's data
# files (resources/) and the fax printer's folder (fax/, installed by fax_printer/). The presence
# program TavrinOutlookIntegration is not built here, and the package does not carry it.

set(KORVEL_PACKAGE_NAME tavrin-korvel)

set(korvel_programs korvel korvel-crashdump TavrinOutlookSync kvl-store)
install(TARGETS ${korvel_programs} korvel-reg RUNTIME DESTINATION ${KORVEL_INSTALL_DIR})
install(TARGETS tavrin_mapi_store LIBRARY DESTINATION ${KORVEL_INSTALL_DIR} NAMELINK_SKIP)
foreach(file ${korvel_programs} libtavrin-mapi-store.so)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${file}.version CONTENT "${PROJECT_VERSION}\n")
    install(FILES ${PROJECT_BINARY_DIR}/${file}.version DESTINATION ${KORVEL_INSTALL_DIR})
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/resources/ DESTINATION ${KORVEL_INSTALL_DIR}/resources)

# The package's own documents.
set(korvel_doc_dir usr/share/doc/${KORVEL_PACKAGE_NAME})
# Debian form of the version: the product's four numbers are the upstream version, and the package
# is its makers' own (no Debian revision).
set(KORVEL_DEBIAN_VERSION ${PROJECT_VERSION})
set(korvel_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)
set(korvel_package_build ${PROJECT_BINARY_DIR}/packaging)
configure_file(${korvel_packaging}/changelog.in ${korvel_package_build}/changelog @ONLY)
add_custom_command(
    OUTPUT ${korvel_package_build}/changelog.gz
    COMMAND gzip -9nf -k ${korvel_package_build}/changelog
    DEPENDS ${korvel_package_build}/changelog
    VERBATIM)
add_custom_target(kvl_package_documents ALL DEPENDS ${korvel_package_build}/changelog.gz)
install(FILES ${korvel_packaging}/copyright ${korvel_package_build}/changelog.gz
        DESTINATION ${korvel_doc_dir})
install(FILES ${korvel_packaging}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${KORVEL_PACKAGE_NAME})

# The maintainer scripts share how they find the installation's root.
file(READ ${korvel_packaging}/environment.sh KORVEL_SCRIPT_ENVIRONMENT)
set(korvel_scripts)
foreach(script postinst prerm postrm)
    configure_file(${korvel_packaging}/${script}.in ${korvel_package_build}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND korvel_scripts ${korvel_package_build}/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KORVEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Tavrin Ltd.")
set(CPACK_PACKAGE_VERSION ${KORVEL_DEBIAN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvel workstation integration")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvel links the workstation to the Tavrin business telephone system:\n"
    "Tavrin's web applications reach headsets and busy lights, screen sharing\n"
    "and remote control, contacts and presence, a fax printer, a local\n"
    "call-record database, hotkeys and the clipboard through its secure\n"
    "WebSocket endpoint on the local machine.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tavrin Ltd. <packages@tavrin.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${korvel_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Everything the installation carries, built (scripts/package builds this, then runs cpack).
add_custom_target(kvl_package_contents)
add_dependencies(kvl_package_contents ${korvel_programs} korvel-reg tavrin_mapi_store fax_folder
                 kvl_cdr_template kvl_package_documents)
