# Cross build for arm64 Linux with Debian's aarch64 cross compiler against the
# :arm64 development packages installed beside the native ones (multiarch),
# which scripts/setup-arm64-deps installs.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, CMake packages and pkg-config files of the target only: the
# multiarch folders of arm64, and the architecture-independent ones.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (tests, the host) run under user-mode emulation, called
# explicitly so that no binfmt registration is needed. The prefix gives them
# the cross toolchain's loader; its own C and C++ libraries come first on the
# library path, since a loader only works with the C library of its own build
# (the arm64 one beside the :arm64 packages may be a newer update).
set(QV_TARGET_SYSROOT /usr/aarch64-linux-gnu)
find_program(QV_QEMU_AARCH64 qemu-aarch64)
if(QV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${QV_QEMU_AARCH64};-L;${QV_TARGET_SYSROOT};-E;LD_LIBRARY_PATH=${QV_TARGET_SYSROOT}/lib")
endif()
