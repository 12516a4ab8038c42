# Cross-builds for 64-bit ARM Linux with Debian's cross compiler, against the arm64 packages of
# {fmt} and GoogleTest installed through multiarch, and runs the test executables under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross C library lives under /usr/aarch64-linux-gnu, the multiarch packages under
# /usr/lib/aarch64-linux-gnu. The architecture selects those among the host's directories; package
# searches never enter the host's own lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
# Programs run on the build machine; libraries, headers and packages are looked up in the cross
# root first.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test discovery and ctest start the test executables through it. They run on the arm64 C library
# of the multiarch packages, which {fmt} and GoogleTest depend on, and must take that library's own
# loader from /lib: the cross toolchain's loader under /usr/aarch64-linux-gnu is another glibc
# build, whose private data the multiarch libc.so.6 misreads (pthread_create never returns).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
