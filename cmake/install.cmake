# make install / cmake --install: both programs, the man page, the systemd unit
# (its ExecStart written for the prefix installed to) and the example settings
# file, under CMAKE_INSTALL_PREFIX, with DESTDIR honoured.
include(GNUInstallDirs)

install(TARGETS velmora velmora-demo-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
