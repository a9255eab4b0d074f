# Cross build for 64-bit ARM with Debian's cross compiler
# (g++-aarch64-linux-gnu) and multiarch libraries (libcsv-dev:arm64,
# libboost-math-dev:arm64, libgtest-dev:arm64):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
# The binaries run under qemu-aarch64 where the kernel does not run them itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# GCC notes where a parameter's passing changed since GCC 9 (Boost's pairs);
# nothing here links code built by such a compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L / CACHE STRING "")
