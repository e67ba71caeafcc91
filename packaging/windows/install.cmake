# The Windows program's folder, made by `cmake --install build\windows --prefix <folder>`: the
# executable in bin\, QtKeychain's DLL beside it (Qt's deployment copies only Qt's own), and
# Qt's libraries, plugins, QtWebEngine's process and resources and the compiler's runtime,
# through Qt's deployment script (windeployqt).

include(GNUInstallDirs)

install(TARGETS pelmar-companion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(IMPORTED_RUNTIME_ARTIFACTS qt6keychain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
  qt_generate_deploy_app_script(TARGET pelmar-companion OUTPUT_SCRIPT PELMAR_DEPLOY_SCRIPT)
else()
  qt_generate_deploy_app_script(TARGET pelmar-companion FILENAME_VARIABLE PELMAR_DEPLOY_SCRIPT)
endif()
install(SCRIPT ${PELMAR_DEPLOY_SCRIPT})
