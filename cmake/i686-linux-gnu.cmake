# Cross build for 32-bit x86 with Debian's cross compiler (g++-i686-linux-gnu)
# and multiarch libraries (libcsv-dev:i386):
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
# The binaries run under qemu-i386 where the kernel does not run them itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L / CACHE STRING "")
