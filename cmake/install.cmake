# make install / cmake --install: velmora, its man page, the systemd unit (its
# ExecStart written for the prefix installed to) and the example settings
# file, under CMAKE_INSTALL_PREFIX, with DESTDIR honoured. The demo back end is
# no part of a production host: only the "demo" component installs it
# (cmake --install build --component demo), with its man page.
include(GNUInstallDirs)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/velmora.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/velmora.default
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/systemd/velmora.service\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  message(STATUS \"Installing: \${dir}/velmora.service\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(WRITE \"\${dir}/velmora.service\" \"\${unit}\")
")

install(TARGETS velmora-demo-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT demo EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/velmora-demo-backend.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo EXCLUDE_FROM_ALL)
