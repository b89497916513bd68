# The Windows program (cross-built with cmake/windows-toolchain.cmake): the resources every program of
# the build carries, and the layout of its installation, from which scripts/windows makes the MSI and
# the zip:
#   bin/        importmivo.exe and the DLLs it needs (libpq, OpenSSL, libxml2, zlib, the C++ run time)
#   sql/        the server side (server/install.sql) and the reference accounting schema
#   doc/        README.md, the guides, the manual page as text and HTML
#   config/     importmivo.conf, the sample configuration
#   scripts/    the PowerShell scripts of the installation (the task, the service, the rights)
enable_language(RC)

# The Event Log's messages, compiled by windmc into a message table of the program.
set(WINDOWS_RESOURCES ${CMAKE_CURRENT_BINARY_DIR}/windows)
file(MAKE_DIRECTORY ${WINDOWS_RESOURCES})
find_program(IMPORTMIVO_WINDMC NAMES ${IMPORTMIVO_MINGW}-windmc x86_64-w64-mingw32-windmc REQUIRED)
add_custom_command(
  OUTPUT ${WINDOWS_RESOURCES}/messages.rc ${WINDOWS_RESOURCES}/messages.h ${WINDOWS_RESOURCES}/MSG00409.bin
  COMMAND ${IMPORTMIVO_WINDMC} -r ${WINDOWS_RESOURCES} -h ${WINDOWS_RESOURCES}
          ${CMAKE_CURRENT_SOURCE_DIR}/contrib/windows/messages.mc
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/contrib/windows/messages.mc
  COMMENT "Compiling the Event Log's messages")
set(IMPORTMIVO_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/contrib/windows/importmivo.manifest)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/contrib/windows/importmivo.rc.in ${WINDOWS_RESOURCES}/importmivo.rc @ONLY)
set_source_files_properties(${WINDOWS_RESOURCES}/importmivo.rc PROPERTIES
  OBJECT_DEPENDS "${WINDOWS_RESOURCES}/messages.rc;${WINDOWS_RESOURCES}/MSG00409.bin;${IMPORTMIVO_MANIFEST}")
add_library(importmivo_resources OBJECT ${WINDOWS_RESOURCES}/importmivo.rc)
target_include_directories(importmivo_resources PRIVATE ${WINDOWS_RESOURCES})

# A program of the Windows build: the manifest (UTF-8 as its code page), the messages and the version.
function(importmivo_windows_program target)
  target_link_libraries(${target} PRIVATE importmivo_resources)
endfunction()
importmivo_windows_program(importmivo)

# The DLLs it needs beside the program in the build too, where Windows looks first: the build's program
# starts from anywhere, as the service control manager starts the test's service (with the system's
# environment, which names no folder of the build's libraries).
file(GLOB WINDOWS_DLLS ${IMPORTMIVO_WINDOWS_PREFIX}/bin/*.dll)
add_custom_command(TARGET importmivo POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different ${WINDOWS_DLLS}
                                                        $<TARGET_FILE_DIR:importmivo>)

# Its installation, which scripts/windows packs.
install(TARGETS importmivo RUNTIME DESTINATION bin)
install(FILES ${WINDOWS_DLLS} DESTINATION bin)
install(DIRECTORY sql/server/ DESTINATION sql/server FILES_MATCHING PATTERN "*.sql")
install(DIRECTORY sql/reference/ DESTINATION sql/reference FILES_MATCHING PATTERN "*.sql")
install(FILES README.md DESTINATION doc)
install(DIRECTORY doc/ DESTINATION doc FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES contrib/windows/importmivo.conf DESTINATION config)
install(FILES contrib/windows/install.ps1 contrib/windows/install-task.ps1 contrib/windows/install-service.ps1
              contrib/windows/set-rights.ps1 contrib/windows/uninstall.ps1
        DESTINATION scripts)

# The manual page as text and HTML: Windows has no man.
find_program(IMPORTMIVO_GROFF groff REQUIRED)
set(MANUAL_TEXT ${CMAKE_CURRENT_BINARY_DIR}/importmivo.txt)
set(MANUAL_HTML ${CMAKE_CURRENT_BINARY_DIR}/importmivo.html)
add_custom_command(
  OUTPUT ${MANUAL_TEXT} ${MANUAL_HTML}
  COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1 ${IMPORTMIVO_GROFF} -man -Tutf8 -P-cbou
          ${CMAKE_CURRENT_SOURCE_DIR}/man/importmivo.1 > ${MANUAL_TEXT}
  COMMAND ${IMPORTMIVO_GROFF} -man -Thtml ${CMAKE_CURRENT_SOURCE_DIR}/man/importmivo.1 > ${MANUAL_HTML}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/importmivo.1
  COMMENT "Writing the manual as text and HTML")
add_custom_target(importmivo_manual ALL DEPENDS ${MANUAL_TEXT} ${MANUAL_HTML})
install(FILES ${MANUAL_TEXT} ${MANUAL_HTML} DESTINATION doc)
