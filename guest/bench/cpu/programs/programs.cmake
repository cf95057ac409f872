# The interpreter's benchmark programs: real compiled programs (Lua 5.4 and
# zlib from Debian's source packages, and C kernels of the project's own)
# built with the test games' ARM toolchain as ARM code with VFP and as Thumb
# code, each with newlib, into an ELF that qemu-arm runs and a flat image at
# 0x100000 that the runner loads (program_runner.h). With qemu-arm, each
# program's output at scale 1 is kept as <program>.expected, which the
# interpreter's program test compares with its own. Included from guest/ for
# the tests and the benchmarks; defines TDW_INTERP_PROGRAMS_DIR, the list
# TDW_INTERP_PROGRAMS (name-isa) and the target interp_programs.
set(TDW_INTERP_PROGRAMS_DIR ${CMAKE_CURRENT_BINARY_DIR}/interp_programs)
set(TDW_INTERP_PROGRAMS "")
set(TDW_INTERP_PROGRAMS_MISSING "")
add_custom_target(interp_programs)

find_program(TDW_ARM_GCC arm-none-eabi-gcc)
find_program(TDW_ARM_OBJCOPY arm-none-eabi-objcopy)
find_program(TDW_QEMU_ARM qemu-arm)

# The empty native-code module the runner loads, so that every instruction
# is interpreted.
add_library(interp_bench_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/bench/cpu/empty_module.c)
set_target_properties(interp_bench_module PROPERTIES PREFIX "" OUTPUT_NAME interp_bench_module
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bench)
target_include_directories(interp_bench_module PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(interp_bench_module PRIVATE build_constants)
set(TDW_INTERP_BENCH_MODULE ${CMAKE_CURRENT_BINARY_DIR}/bench/interp_bench_module.so)

add_library(interp_program_runner STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bench/cpu/program_runner.cpp)
target_link_libraries(interp_program_runner PUBLIC guest_cpu)
add_dependencies(interp_program_runner interp_bench_module)

if(NOT TDW_ARM_GCC OR NOT TDW_ARM_OBJCOPY)
  message(STATUS "Interpreter benchmark programs: not built (no arm-none-eabi-gcc)")
  return()
endif()

# The unpacked sources scripts/install-deps writes the paths of, when not given.
set(_deps_dir $ENV{TDW_DEPS_DIR})
if(NOT _deps_dir)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_deps_dir $ENV{XDG_CACHE_HOME}/tidewell-deps)
  else()
    set(_deps_dir $ENV{HOME}/.cache/tidewell-deps)
  endif()
endif()
foreach(_dep "TDW_LUA_DIR;lua-path" "TDW_ZLIB_SOURCE_DIR;zlib-path")
  list(GET _dep 0 _var)
  list(GET _dep 1 _file)
  if(NOT ${_var} AND EXISTS ${_deps_dir}/${_file})
    file(STRINGS ${_deps_dir}/${_file} _path LIMIT_COUNT 1)
    set(${_var} ${_path})
  endif()
endforeach()

set(_prog ${CMAKE_CURRENT_SOURCE_DIR}/bench/cpu/programs)
set(_prog_common ${_prog}/prog_start.S ${_prog}/prog_sys.c)
set(_prog_flags -march=armv6k -mfpu=vfpv2 -O2 -ffunction-sections -fdata-sections -fno-unwind-tables
    -fno-asynchronous-unwind-tables -nostartfiles -T ${_prog}/prog.ld -Wl,--gc-sections -I${_prog})
# ARM code with VFP; Thumb code with the C library's Thumb build (gcc has no
# hard-float calling convention for Thumb-1, and Thumb-1 has no VFP).
set(_isa_flags_arm -marm -mfloat-abi=hard)
set(_isa_flags_thumb -mthumb -mfloat-abi=soft)

# tdw_interp_program(name SOURCES files... [FLAGS flags...]): name-arm and
# name-thumb.
function(tdw_interp_program name)
  cmake_parse_arguments(P "" "" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  foreach(isa arm thumb)
    set(out ${TDW_INTERP_PROGRAMS_DIR}/${name}-${isa})
    set(outputs ${out}.elf ${out}.bin)
    add_custom_command(OUTPUT ${out}.elf ${out}.bin
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TDW_INTERP_PROGRAMS_DIR}
      COMMAND ${TDW_ARM_GCC} ${_prog_flags} ${_isa_flags_${isa}} ${P_FLAGS} ${_prog_common} ${P_SOURCES} -lm
              -o ${out}.elf
      COMMAND ${TDW_ARM_OBJCOPY} -O binary ${out}.elf ${out}.bin
      DEPENDS ${_prog_common} ${_prog}/prog.h ${_prog}/prog.ld ${P_SOURCES} ${P_DEPENDS}
      COMMENT "Building the interpreter's benchmark program ${name}-${isa}"
      VERBATIM)
    if(TDW_QEMU_ARM)
      add_custom_command(OUTPUT ${out}.expected
        COMMAND ${TDW_QEMU_ARM} -cpu arm1176 ${out}.elf > ${out}.expected
        DEPENDS ${out}.elf
        COMMENT "Running the interpreter's benchmark program ${name}-${isa} under qemu-arm"
        VERBATIM)
      list(APPEND outputs ${out}.expected)
    endif()
    add_custom_target(interp-program-${name}-${isa} DEPENDS ${outputs})
    add_dependencies(interp_programs interp-program-${name}-${isa})
    set(TDW_INTERP_PROGRAMS ${TDW_INTERP_PROGRAMS} ${name}-${isa})
  endforeach()
  set(TDW_INTERP_PROGRAMS ${TDW_INTERP_PROGRAMS} PARENT_SCOPE)
endfunction()

foreach(_kernel sort strings fixed bits)
  tdw_interp_program(${_kernel} SOURCES ${_prog}/${_kernel}.c FLAGS -Wall -Wextra -Werror)
endforeach()

if(TDW_ZLIB_SOURCE_DIR AND EXISTS ${TDW_ZLIB_SOURCE_DIR}/inflate.c)
  set(_zlib_sources "")
  foreach(_f adler32 compress crc32 deflate inffast inflate inftrees trees uncompr zutil)
    list(APPEND _zlib_sources ${TDW_ZLIB_SOURCE_DIR}/${_f}.c)
  endforeach()
  tdw_interp_program(zlib SOURCES ${_prog}/zlib_main.c ${_zlib_sources} FLAGS -I${TDW_ZLIB_SOURCE_DIR})
else()
  message(WARNING "Interpreter benchmark programs: zlib is left out: its source is not unpacked (scripts/install-deps "
    "fetches Debian's zlib source package; or set TDW_ZLIB_SOURCE_DIR)")
  list(APPEND TDW_INTERP_PROGRAMS_MISSING zlib-arm zlib-thumb)
endif()

if(TDW_LUA_DIR AND EXISTS ${TDW_LUA_DIR}/src/lvm.c)
  set(_lua_sources "")
  foreach(_f lapi lauxlib lbaselib lcode lcorolib lctype ldebug ldo ldump lfunc lgc llex lmathlib lmem lobject
          lopcodes lparser lstate lstring lstrlib ltable ltablib ltm lundump lutf8lib lvm lzio)
    list(APPEND _lua_sources ${TDW_LUA_DIR}/src/${_f}.c)
  endforeach()
  # No seed from the clock and the stack's address: the two runs hash
  # strings alike.
  tdw_interp_program(lua SOURCES ${_prog}/lua_main.c ${_prog}/lua_script.S ${_lua_sources}
    FLAGS -I${TDW_LUA_DIR}/src "-Dluai_makeseed(L)=0u" -Wa,-I${_prog} DEPENDS ${_prog}/script.lua)
else()
  message(WARNING "Interpreter benchmark programs: Lua is left out: its source is not unpacked (scripts/install-deps "
    "fetches Debian's lua5.4 source package; or set TDW_LUA_DIR)")
  list(APPEND TDW_INTERP_PROGRAMS_MISSING lua-arm lua-thumb)
endif()
