# Installation layout (GNUInstallDirs). Choose the prefix when configuring
# (-DCMAKE_INSTALL_PREFIX=/usr for a system install): the senders file's path is compiled into
# the daemon and the unit names the daemon's path, so both follow the configured prefix, not a
# --prefix given later to cmake --install.

install(TARGETS udp-powerd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The example senders file goes exactly where the daemon reads it. It holds comments only, so
# nobody is permitted until the administrator adds an address. An existing file is the
# administrator's list and is never overwritten by a later install (the package leaves that to
# dpkg's conffile handling).
cmake_path(GET UDP_POWERD_SENDERS_PATH PARENT_PATH _udp_powerd_senders_dir)
cmake_path(GET UDP_POWERD_SENDERS_PATH FILENAME _udp_powerd_senders_name)
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${UDP_POWERD_SENDERS_PATH}\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${UDP_POWERD_SENDERS_PATH}\")
  else()
    file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/dist/permitted-senders\"
         DESTINATION \"${_udp_powerd_senders_dir}\" RENAME \"${_udp_powerd_senders_name}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()")

install(FILES dist/udp-powerd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit goes where systemd looks for packaged units, as systemd's own pkg-config file says;
# never below the (possibly multiarch) libdir. Without pkg-config or systemd.pc the fallback is
# Debian's /lib/systemd/system for the /usr prefix, else <prefix>/lib/systemd/system, which
# systemd also searches for /usr/local.
if(NOT DEFINED CACHE{UDP_POWERD_SYSTEMD_UNITDIR})
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_udp_powerd_unitdir systemd systemdsystemunitdir)
  endif()
  if(NOT _udp_powerd_unitdir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(_udp_powerd_unitdir /lib/systemd/system)
    else()
      set(_udp_powerd_unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    endif()
  endif()
  set(UDP_POWERD_SYSTEMD_UNITDIR ${_udp_powerd_unitdir}
      CACHE PATH "Directory for the systemd unit udp-powerd.service")
endif()

# dist/udp-powerd.service names /usr/sbin/udp-powerd and /etc/udp-powerd/permitted-senders;
# another prefix gets a copy that names them where this build puts them.
set(_udp_powerd_unit ${CMAKE_CURRENT_BINARY_DIR}/udp-powerd.service)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/dist/udp-powerd.service _udp_powerd_unit_text)
string(REPLACE "ExecStart=/usr/sbin/udp-powerd" "ExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/udp-powerd"
       _udp_powerd_unit_text "${_udp_powerd_unit_text}")
string(REPLACE "/etc/udp-powerd/permitted-senders" "${UDP_POWERD_SENDERS_PATH}"
       _udp_powerd_unit_text "${_udp_powerd_unit_text}")
file(CONFIGURE OUTPUT ${_udp_powerd_unit} CONTENT "${_udp_powerd_unit_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS dist/udp-powerd.service)
install(FILES ${_udp_powerd_unit} DESTINATION ${UDP_POWERD_SYSTEMD_UNITDIR})

# The unit's system user: a sysusers.d file where systemd looks for packaged ones, as its
# pkg-config file says (Debian 12: /usr/lib/sysusers.d), with the same fallbacks as the unit.
# systemd-sysusers creates the user from it: the package runs it on installation, a source
# install leaves that to the administrator.
if(NOT DEFINED CACHE{UDP_POWERD_SYSUSERS_DIR})
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_udp_powerd_sysusersdir systemd sysusersdir)
  endif()
  if(NOT _udp_powerd_sysusersdir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(_udp_powerd_sysusersdir /usr/lib/sysusers.d)
    else()
      set(_udp_powerd_sysusersdir ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
    endif()
  endif()
  set(UDP_POWERD_SYSUSERS_DIR ${_udp_powerd_sysusersdir}
      CACHE PATH "Directory for the sysusers.d file udp-powerd.conf")
endif()
install(FILES dist/udp-powerd.sysusers DESTINATION ${UDP_POWERD_SYSUSERS_DIR} RENAME udp-powerd.conf)

# The polkit rule that lets that user power off and restart. polkitd reads packaged rules from
# /usr/share/polkit-1/rules.d only (and the administrator's from /etc/polkit-1/rules.d), so
# this path does not follow the prefix.
set(UDP_POWERD_POLKIT_RULES_DIR /usr/share/polkit-1/rules.d
    CACHE PATH "Directory for the polkit rule udp-powerd.rules")
install(FILES dist/udp-powerd.rules DESTINATION ${UDP_POWERD_POLKIT_RULES_DIR})

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
