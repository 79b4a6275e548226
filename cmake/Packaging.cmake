# cpack -G DEB (scripts/package.sh): one package with the library,
# kelvor-host and its manual page, the headers, the CMake package and the
# pkg-config file. Its dependencies are read from the binaries by
# dpkg-shlibdeps, so a library linked in later brings its package along.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvor-mail-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Kelvor mail client: POP3 mail for the Kelvor document-management system")
set(CPACK_PACKAGE_DESCRIPTION
    "The shared library that the Kelvor desktop host loads: it downloads the headers of new POP3 mail into the host's database and shows them in a Qt mail window. With kelvor-host, the reference host and command-line tool, for scheduled checks and scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvor developers <kelvor@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Without a font the window draws every glyph as a box; without xdg-open a
# preview finds no program to open the downloaded message.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, xdg-utils")
include(CPack)
