# What `cmake --install` puts where, and the Debian package CPack makes of it (scripts/package).
#
# The library, keydesk and the language files keep the fixed directory keydesk looks in first
# (KEYCORE_INSTALL_ROOT); everything the system finds by convention goes where the system looks:
# commands in /usr/bin, the p11-kit module file, the udev rule, the desktop entry and icon, the
# pkg-config file, the manual pages.
include(GNUInstallDirs)

set(_share ${CMAKE_INSTALL_FULL_DATAROOTDIR})
set(_generated ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_generated})

# The library and the SKF header (keydesk and the languages install from their own folders).
install(TARGETS keycore LIBRARY DESTINATION ${KEYCORE_INSTALL_ROOT}/lib)
install(FILES ${CMAKE_SOURCE_DIR}/include/keycore/skf.h DESTINATION ${KEYCORE_INSTALL_ROOT}/include/keycore)
configure_file(${CMAKE_SOURCE_DIR}/packaging/keycore.pc.in ${_generated}/keycore.pc @ONLY)
install(FILES ${_generated}/keycore.pc DESTINATION ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)

# PKCS#11 applications find the module through p11-kit.
configure_file(${CMAKE_SOURCE_DIR}/packaging/keycore.module.in ${_generated}/keycore.module @ONLY)
install(FILES ${_generated}/keycore.module DESTINATION ${_share}/p11-kit/modules)

# The tokens' device nodes for the user at the seat.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-keycore.rules DESTINATION /lib/udev/rules.d)

# vtoken for application developers: the daemon, the libusb replacement (and the directory that
# holds it under libusb's own name), with-vtoken and the namespace helper it runs.
install(TARGETS vtoken RUNTIME DESTINATION ${KEYCORE_INSTALL_ROOT}/vtoken)
install(TARGETS vtoken_usb LIBRARY DESTINATION ${KEYCORE_INSTALL_ROOT}/vtoken)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/with-vtoken ${CMAKE_SOURCE_DIR}/scripts/isolated
    DESTINATION ${KEYCORE_INSTALL_ROOT}/vtoken)

# Links: the commands in PATH and libusb's name for the replacement.
function(keycore_install_link target link_dir link_name)
    set(_link ${_generated}/links/${link_dir}/${link_name})
    file(MAKE_DIRECTORY ${_generated}/links/${link_dir})
    file(CREATE_LINK ${target} ${_link} SYMBOLIC)
    install(FILES ${_link} DESTINATION ${link_dir})
endfunction()
keycore_install_link(${KEYCORE_INSTALL_ROOT}/keydesk ${CMAKE_INSTALL_FULL_BINDIR} keydesk)
keycore_install_link(${KEYCORE_INSTALL_ROOT}/vtoken/vtoken ${CMAKE_INSTALL_FULL_BINDIR} vtoken)
keycore_install_link(${KEYCORE_INSTALL_ROOT}/vtoken/with-vtoken ${CMAKE_INSTALL_FULL_BINDIR} with-vtoken)
keycore_install_link(../libvtoken-usb.so ${KEYCORE_INSTALL_ROOT}/vtoken/vtoken-usb libusb-0.1.so.4)

# The desktop menu.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/keydesk.desktop DESTINATION ${_share}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/manager/resources/keydesk.png DESTINATION ${_share}/icons/hicolor/128x128/apps)

# Manual pages and the package's documents, compressed as Debian wants them.
set(_compressed)
foreach(_page keydesk vtoken with-vtoken)
    set(_out ${_generated}/${_page}.1.gz)
    add_custom_command(OUTPUT ${_out}
        COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${_page}.1 > ${_out}
        DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${_page}.1)
    list(APPEND _compressed ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_FULL_MANDIR}/man1)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${_generated}/changelog @ONLY)
add_custom_command(OUTPUT ${_generated}/changelog.gz
    COMMAND gzip -9 -n -c ${_generated}/changelog > ${_generated}/changelog.gz
    DEPENDS ${_generated}/changelog)
list(APPEND _compressed ${_generated}/changelog.gz)
add_custom_target(keycore_package_files ALL DEPENDS ${_compressed})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_generated}/changelog.gz
    DESTINATION ${_share}/doc/keycore)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${_share}/lintian/overrides
    RENAME keycore)

# The Debian package: build/keycore_<version>_amd64.deb. Its dependencies are read off the programs
# and the library by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keycore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGE_CONTACT "keycore developers <keycore@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB cryptographic token middleware: SKF and PKCS#11, keydesk")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "libkeycore gives applications the tokens through the SKF interface and as
a PKCS#11 module registered with p11-kit, so that Firefox, Thunderbird,
ssh, GnuTLS and OpenSSL find them. keydesk manages the tokens: PINs,
label, containers and certificates. vtoken and with-vtoken run virtual
tokens for testing applications.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "p11-kit-modules, udev")
# keydesk speaks Chinese too.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
include(CPack)

# The package this build makes, checked by the normal suite.
keycore_add_test_command(NAME packaging.deb_package COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/deb_package_test.sh
    TIMEOUT 300)
