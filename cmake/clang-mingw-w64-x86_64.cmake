# Cross-compiles for 64-bit Windows with clang 19 and lld, against the same mingw-w64 headers, C
# runtime and libstdc++ (posix flavour) that the GCC toolchain uses: a second compiler over one
# platform, so its findings are about the code, not about another library.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
# Debian ships the mingw-w64 GCC in two flavours side by side, 12-posix and 12-win32, and clang's
# MinGW driver takes 12-win32, whose libstdc++ has no std::mutex or std::thread. The GCC build uses
# the posix one: its C++ headers replace the driver's, and its folder comes first on the library
# path (libstdc++, libgcc).
set(mingw_gcc_dir /usr/lib/gcc/${triple}/12-posix)
set(mingw_cxx_includes "-nostdinc++ -isystem ${mingw_gcc_dir}/include/c++ -isystem ${mingw_gcc_dir}/include/c++/${triple} -isystem ${mingw_gcc_dir}/include/c++/backward")
set(CMAKE_CXX_FLAGS_INIT "${mingw_cxx_includes}")
# GCC's posix flavour links winpthreads by default (its libstdc++ is built on it); clang's driver
# does so for -pthread. Static like every other library here, and as with GCC a program takes from
# it only what it calls: the launcher, which keeps the pthreads emulation out, still gets none.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${mingw_gcc_dir} -pthread")
endforeach()
# GNU binutils for the tools the build runs itself: dlltool makes the delay-import library (LLVM's
# dlltool cannot), nm reads the import library for it, objdump lists the launcher's imports.
set(CMAKE_NM ${triple}-nm)
set(CMAKE_DLLTOOL ${triple}-dlltool)
set(CMAKE_OBJDUMP ${triple}-objdump)
