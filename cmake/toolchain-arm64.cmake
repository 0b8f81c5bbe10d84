# Cross build for 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu) against the arm64
# libraries unpacked into CORVANE_ARM64_SYSROOT (scripts/build-arm64 makes it). The compiler keeps
# its own C library and libstdc++; the sysroot adds the Debian arm64 libraries, headers and
# pkg-config files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

if(NOT CORVANE_ARM64_SYSROOT)
  set(CORVANE_ARM64_SYSROOT "$ENV{CORVANE_ARM64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${CORVANE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "CORVANE_ARM64_SYSROOT (\"${CORVANE_ARM64_SYSROOT}\") holds no arm64 libraries")
endif()
# Kept for try_compile projects, which see only the toolchain file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_ARM64_SYSROOT)

set(corvane_sysroot "${CORVANE_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${corvane_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot is not the compiler's own: its headers and libraries come in here, and the linker
# finds the libraries' own dependencies there too. Not as CMAKE_<LANG>_FLAGS_INIT and
# CMAKE_<kind>_LINKER_FLAGS_INIT, which flags given on the command line (scripts/package's hardening
# flags) replace.
set(corvane_lib "${corvane_sysroot}/usr/lib/aarch64-linux-gnu")
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES "${corvane_sysroot}/usr/include/aarch64-linux-gnu"
      "${corvane_sysroot}/usr/include")
  set(CMAKE_${lang}_STANDARD_LIBRARIES
      "-L${corvane_lib} -Wl,-rpath-link,${corvane_lib} -Wl,-rpath-link,${corvane_sysroot}/lib/aarch64-linux-gnu")
endforeach()

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${corvane_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR} "${corvane_lib}/pkgconfig:${corvane_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
