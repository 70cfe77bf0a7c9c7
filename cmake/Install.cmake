# Installation layout (GNUInstallDirs).
install(TARGETS udp-powerd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
