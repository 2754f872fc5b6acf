# `cmake --install`: the bundle under <prefix>/lib/velomar, its desktop entry and its icons. The
# bundle folder is replaced whole by an update, so it must be writable by the user who runs the
# application (a per-user prefix such as ~/.local, or a folder that user owns).
include(GNUInstallDirs)
set(VELOMAR_BUNDLE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/velomar")

# The build tree's desktop entry names the build tree's launcher: the installed one is written
# at install time, for the prefix given then.
install(TARGETS velomar RUNTIME DESTINATION "${VELOMAR_BUNDLE_INSTALL_DIR}/Velomar.app")
install(DIRECTORY "${VELOMAR_BUNDLE_DIR}" DESTINATION "${VELOMAR_BUNDLE_INSTALL_DIR}"
        USE_SOURCE_PERMISSIONS PATTERN "*.desktop" EXCLUDE PATTERN "velomar" EXCLUDE)
# The launcher on PATH: a relative link to the bundle's, which finds the bundle's other files from
# its own resolved path.
install(CODE "set(velomar_link_target \"${VELOMAR_BUNDLE_INSTALL_DIR}/Velomar.app/velomar\")
              set(velomar_link_dir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  foreach(path IN ITEMS velomar_link_target velomar_link_dir)
    if(NOT IS_ABSOLUTE "${${path}}")
      set(${path} "${CMAKE_INSTALL_PREFIX}/${${path}}")
    endif()
  endforeach()
  file(RELATIVE_PATH link "${velomar_link_dir}" "${velomar_link_target}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${velomar_link_dir}")
  file(CREATE_LINK "${link}" "$ENV{DESTDIR}${velomar_link_dir}/velomar" SYMBOLIC)
  message(STATUS "Installing: $ENV{DESTDIR}${velomar_link_dir}/velomar")
]])
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${file}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}/apps"
          RENAME "${VELOMAR_IDENTIFIER}.png")
endforeach()
# The tray's symbolic icons, which panels recolour to their own text colour.
install(FILES "${PROJECT_SOURCE_DIR}/icons/velomar-tray-symbolic.svg"
              "${PROJECT_SOURCE_DIR}/icons/velomar-tray-listening-symbolic.svg"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/symbolic/apps")
install(CODE "
  set(launcher \"\${CMAKE_INSTALL_PREFIX}/${VELOMAR_BUNDLE_INSTALL_DIR}/Velomar.app/velomar\")
  if(IS_ABSOLUTE \"${VELOMAR_BUNDLE_INSTALL_DIR}\")
    set(launcher \"${VELOMAR_BUNDLE_INSTALL_DIR}/Velomar.app/velomar\")
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/config/velomar.desktop.in\" entry)
  string(REPLACE \"@VELOMAR_LAUNCHER@\" \"\${launcher}\" entry \"\${entry}\")
  string(APPEND entry \"Icon=${VELOMAR_IDENTIFIER}\\n\")
  set(destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/applications\")
  file(MAKE_DIRECTORY \"\${destination}\")
  file(WRITE \"\${destination}/${VELOMAR_IDENTIFIER}.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${destination}/${VELOMAR_IDENTIFIER}.desktop\")
")
