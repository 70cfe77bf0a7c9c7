# The Sanitize build type: AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer,
# where any finding ends the process with a failure status, so a test that meets one fails.
#   cmake --preset sanitize        (or: cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Sanitize)
# Sources can tell that they are built so by UDP_POWERD_SANITIZED, e.g. to skip memory-use checks
# that the sanitizers' own bookkeeping (quarantine, shadow memory) would distort.

set(UDP_POWERD_SANITIZE_FLAGS
    "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS")
# project() already made empty cache entries for the build type named on the command line, so
# they are filled in here unless someone has set them on purpose.
macro(udp_powerd_sanitize_default variable value)
  if(NOT ${variable})
    set(${variable} "${value}" CACHE STRING "Flags of the Sanitize build type" FORCE)
  endif()
endmacro()
udp_powerd_sanitize_default(CMAKE_C_FLAGS_SANITIZE "${UDP_POWERD_SANITIZE_FLAGS}")
udp_powerd_sanitize_default(CMAKE_CXX_FLAGS_SANITIZE "${UDP_POWERD_SANITIZE_FLAGS}")
foreach(kind EXE SHARED MODULE)
  udp_powerd_sanitize_default(CMAKE_${kind}_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined")
endforeach()
mark_as_advanced(CMAKE_C_FLAGS_SANITIZE CMAKE_CXX_FLAGS_SANITIZE CMAKE_EXE_LINKER_FLAGS_SANITIZE
                 CMAKE_SHARED_LINKER_FLAGS_SANITIZE CMAKE_MODULE_LINKER_FLAGS_SANITIZE)

get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multi_config AND NOT "Sanitize" IN_LIST CMAKE_CONFIGURATION_TYPES)
  list(APPEND CMAKE_CONFIGURATION_TYPES Sanitize)
endif()

# The run-time options are compiled into every program built after this point, the daemon and
# the test programs alike: tests start the daemon with an emptied environment, where
# ASAN_OPTIONS and UBSAN_OPTIONS would not reach it. Options given in those variables still
# override these.
add_library(udp-powerd-sanitizer-options INTERFACE)
target_sources(udp-powerd-sanitizer-options INTERFACE ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.c)
target_compile_definitions(udp-powerd-sanitizer-options INTERFACE UDP_POWERD_SANITIZED=1)
link_libraries($<$<CONFIG:Sanitize>:udp-powerd-sanitizer-options>)
