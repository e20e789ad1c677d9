# Where the help page and the animation are installed, relative to the prefix, and how the
# programs find them from their own folder; every build needs it, installed or not.
include(GNUInstallDirs)

set(ORVEL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/orvel-ftpserver)
# The desktop program finds the installed data relative to its own folder, so an installation
# works under any prefix and from an unpacked package alike.
file(RELATIVE_PATH ORVEL_DATA_DIR_FROM_PROGRAM /${CMAKE_INSTALL_BINDIR} /${ORVEL_DATA_DIR})
target_compile_definitions(orvel_platform
    PRIVATE ORVEL_DATA_DIR_FROM_PROGRAM="${ORVEL_DATA_DIR_FROM_PROGRAM}")
