# The shell's tray, application menu and application commands.
#   velomar_shell_tray: the logic over the ShellApp interface (testable with a fake application)
#   velomar_shell_host: the same pieces as the host calls them, with the host's menu bar

set(ICON_DIR ${PROJECT_SOURCE_DIR}/icons)
set(TRAY_IMAGES_CPP ${CMAKE_CURRENT_BINARY_DIR}/tray_images.cpp)
add_custom_command(
  OUTPUT ${TRAY_IMAGES_CPP}
  COMMAND ${CMAKE_COMMAND} -DICONS=${ICON_DIR} -DOUTPUT=${TRAY_IMAGES_CPP}
          -P ${ICON_DIR}/embed_images.cmake
  DEPENDS ${ICON_DIR}/embed_images.cmake ${ICON_DIR}/tray-idle.png ${ICON_DIR}/tray-listening.png
          ${ICON_DIR}/128x128.png
  COMMENT "Embedding the tray images")

pkg_check_modules(SHELL_TRAY_DEPS REQUIRED IMPORTED_TARGET glib-2.0)
add_library(velomar_shell_tray STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tray_texts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/relaunch.cpp
  ${TRAY_IMAGES_CPP})
target_include_directories(velomar_shell_tray PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velomar_shell_tray PUBLIC velomar_tray nlohmann_json::nlohmann_json
                      PRIVATE velomar_support PkgConfig::SHELL_TRAY_DEPS)

pkg_check_modules(SHELL_GTK_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(velomar_shell_host STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/host_shell_app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window_dock.cpp)
target_link_libraries(velomar_shell_host PUBLIC velomar_menu velomar_shell_tray velomar_host)

# The icon generator that drew icons/*.png; built on request only.
add_executable(velomar_icon_generator EXCLUDE_FROM_ALL ${ICON_DIR}/tools/generate_icons.cpp)
pkg_check_modules(ICON_GEN_DEPS IMPORTED_TARGET gdk-pixbuf-2.0)
if(ICON_GEN_DEPS_FOUND)
  target_link_libraries(velomar_icon_generator PRIVATE PkgConfig::ICON_GEN_DEPS)
endif()

# Tests: the tray over a private session bus with a test watcher, the commands, the relaunch.
file(GLOB SHELL_TRAY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray/*_test.cpp)
if(SHELL_TRAY_TESTS)
  pkg_check_modules(SHELL_TEST_DEPS REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(shell_tray_tests ${SHELL_TRAY_TESTS} ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray/bus_fixture.cpp)
  target_link_libraries(shell_tray_tests PRIVATE velomar_shell_tray
                        PkgConfig::SHELL_TEST_DEPS PkgConfig::SHELL_GTK_DEPS
                        GTest::gtest GTest::gtest_main)
  add_executable(relaunch_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray/relaunch_probe.cpp)
  target_link_libraries(relaunch_probe PRIVATE velomar_shell_tray)
  add_executable(tray_no_bus_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray/tray_no_bus_probe.cpp)
  target_link_libraries(tray_no_bus_probe PRIVATE velomar_shell_tray)
  target_compile_definitions(shell_tray_tests PRIVATE
    RELAUNCH_PROBE="$<TARGET_FILE:relaunch_probe>"
    TRAY_NO_BUS_PROBE="$<TARGET_FILE:tray_no_bus_probe>")
  add_dependencies(shell_tray_tests relaunch_probe tray_no_bus_probe)
  gtest_discover_tests(shell_tray_tests PROPERTIES LABELS shell
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" DISCOVERY_TIMEOUT 60)
endif()
