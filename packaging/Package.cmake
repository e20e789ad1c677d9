# One Debian package with both programs and the service (cpack -G DEB, or ./setup.sh package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel-ftpserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVEL_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVEL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP server with accounts, home folders and rights")
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orvel FtpServer serves FTP with accounts that have a password, a home"
    "directory and rights to upload, delete and make directories. It comes as"
    "a desktop program with a window and a notification-area icon, and as the"
    "daemon orvel-ftpd, which runs as a systemd service under its own user"
    "with its events list in the journal.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service's user and settings folder are made by sysusers and tmpfiles; the unit is enabled
# through deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles, init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
