# Cross-building for 32-bit big-endian PowerPC; CTest runs the results under QEMU user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
# A 32-bit target: without large file support stat fails with EOVERFLOW on a file whose
# inode number does not fit in 32 bits (XFS, Btrfs, overlays with extended inode numbers)
# and readdir on a folder whose entry offsets do not, so files that exist look missing.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static;-L;/usr/powerpc-linux-gnu)
# Children that a test starts reach the emulator through binfmt_misc; they find the
# target libraries through this prefix.
set(VEL_EMULATOR_ENV "QEMU_LD_PREFIX=/usr/powerpc-linux-gnu")
