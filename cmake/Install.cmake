# Installation layout (GNUInstallDirs). Choose the prefix when configuring
# (-DCMAKE_INSTALL_PREFIX=/usr for a system install): the senders file's path is compiled into
# the daemon and the unit names the daemon's path, so both follow the configured prefix, not a
# --prefix given later to cmake --install.
#
# Two components: udp-powerd (the daemon and all that serves it) and udp-powerd-send (the sender
# and its page), so that a workstation can take the sender alone (--component udp-powerd-send).
# A plain cmake --install installs both.

install(TARGETS udp-powerd udp-powerd-check RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT udp-powerd)
install(TARGETS udp-powerd-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT udp-powerd-send)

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
  endif()" COMPONENT udp-powerd)

install(FILES dist/udp-powerd.8 dist/udp-powerd-check.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT udp-powerd)
install(FILES dist/udp-powerd-send.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT udp-powerd-send)

# A directory where systemd looks for packaged files, as systemd's own pkg-config file names it
# in VARIABLE (never below the possibly multiarch libdir), cached as CACHE_NAME. Without
# pkg-config or systemd.pc: FALLBACK for the /usr prefix, else <prefix>/SUFFIX.
function(udp_powerd_systemd_dir cache_name variable fallback suffix doc)
  if(DEFINED CACHE{${cache_name}})
    return()
  endif()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(dir systemd ${variable})
  endif()
  if(NOT dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(dir ${fallback})
    else()
      set(dir ${CMAKE_INSTALL_PREFIX}/${suffix})
    endif()
  endif()
  set(${cache_name} ${dir} CACHE PATH "${doc}")
endfunction()

# The unit: Debian 12 says /lib/systemd/system; systemd also searches <prefix>/lib/systemd/system
# for /usr/local.
udp_powerd_systemd_dir(UDP_POWERD_SYSTEMD_UNITDIR systemdsystemunitdir /lib/systemd/system lib/systemd/system
                       "Directory for the systemd unit udp-powerd.service")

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
install(FILES ${_udp_powerd_unit} dist/udp-powerd.socket DESTINATION ${UDP_POWERD_SYSTEMD_UNITDIR} COMPONENT udp-powerd)

# The unit's system user: a sysusers.d file (Debian 12: /usr/lib/sysusers.d). systemd-sysusers
# creates the user from it: the package runs it on installation, a source install leaves that to
# the administrator.
udp_powerd_systemd_dir(UDP_POWERD_SYSUSERS_DIR sysusersdir /usr/lib/sysusers.d lib/sysusers.d
                       "Directory for the sysusers.d file udp-powerd.conf")
install(FILES dist/udp-powerd.sysusers DESTINATION ${UDP_POWERD_SYSUSERS_DIR} RENAME udp-powerd.conf
        COMPONENT udp-powerd)

# The polkit rule that lets that user power off and restart. polkitd reads packaged rules from
# /usr/share/polkit-1/rules.d only (and the administrator's from /etc/polkit-1/rules.d), so
# this path does not follow the prefix.
set(UDP_POWERD_POLKIT_RULES_DIR /usr/share/polkit-1/rules.d
    CACHE PATH "Directory for the polkit rule udp-powerd.rules")
install(FILES dist/udp-powerd.rules DESTINATION ${UDP_POWERD_POLKIT_RULES_DIR} COMPONENT udp-powerd)

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT udp-powerd)
