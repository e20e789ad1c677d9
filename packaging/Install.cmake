# Where `cmake --install` puts everything, relative to CMAKE_INSTALL_PREFIX: the programs, the
# help page and the animation, the menu entry and icon, the man pages, and the service's unit,
# user and settings folder.
include(GNUInstallDirs)


set(ORVEL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the prefix")
set(ORVEL_SYSUSERS_DIR lib/sysusers.d CACHE STRING "Folder of the sysusers file")
set(ORVEL_TMPFILES_DIR lib/tmpfiles.d CACHE STRING "Folder of the tmpfiles file")

install(TARGETS orvel-ftpserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orvel-ftpd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/Help DESTINATION ${ORVEL_DATA_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/logo.avi DESTINATION ${ORVEL_DATA_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/orvel-ftpserver.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/orvel-ftpserver.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)

# Man pages go in compressed, as Debian wants them and every man reader takes them.
find_program(ORVEL_GZIP gzip REQUIRED)
set(ORVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(ORVEL_COMPRESSED "")
function(orvel_compress source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${ORVEL_GZIP} -9nc ${source} > ${output}
        DEPENDS ${source} VERBATIM)
    set(ORVEL_COMPRESSED ${ORVEL_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
orvel_compress(${PROJECT_SOURCE_DIR}/packaging/orvel-ftpd.8 ${ORVEL_PACKAGING_OUT}/orvel-ftpd.8.gz)
orvel_compress(${PROJECT_SOURCE_DIR}/packaging/orvel-ftpserver.1
               ${ORVEL_PACKAGING_OUT}/orvel-ftpserver.1.gz)

set(ORVEL_MAINTAINER
    "Orvel FtpServer maintainers <maintainers@users.noreply.c-seed-a4ebf098.example>")
configure_file(packaging/changelog.in ${ORVEL_PACKAGING_OUT}/changelog @ONLY)
orvel_compress(${ORVEL_PACKAGING_OUT}/changelog ${ORVEL_PACKAGING_OUT}/changelog.gz)
add_custom_target(orvel_compressed ALL DEPENDS ${ORVEL_COMPRESSED})

install(FILES ${ORVEL_PACKAGING_OUT}/orvel-ftpd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${ORVEL_PACKAGING_OUT}/orvel-ftpserver.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(ORVEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/orvel-ftpserver)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${ORVEL_PACKAGING_OUT}/changelog.gz
        DESTINATION ${ORVEL_DOC_DIR})

# The unit names the daemon by its installed path, so it is made when the prefix is known: a
# package installs under another prefix than the build was configured with.
install(CODE "
    set(ORVEL_SBIN \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/orvel-ftpd.service.in
                   ${ORVEL_PACKAGING_OUT}/orvel-ftpd.service @ONLY)")
install(FILES ${ORVEL_PACKAGING_OUT}/orvel-ftpd.service DESTINATION ${ORVEL_SYSTEMD_UNIT_DIR})
install(FILES packaging/orvel-ftpd.sysusers DESTINATION ${ORVEL_SYSUSERS_DIR}
        RENAME orvel-ftpd.conf)
install(FILES packaging/orvel-ftpd.tmpfiles DESTINATION ${ORVEL_TMPFILES_DIR}
        RENAME orvel-ftpd.conf)
