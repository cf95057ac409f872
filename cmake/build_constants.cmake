# Constants of the build that other files must agree with. Change one only
# together with what depends on it (noted beside each).

# Names the recompiler and runtime pair: a native-code module is loaded only
# when it carries exactly this digest, and the recompiler scripts write the
# same value into the modules and their module.json. 64 lower-case
# hexadecimal characters.
set(TDW_RECOMP_DIGEST "687660e4d7d986b4f43397d0a45b6bfaa7c0ee85f51da6513fb03247887fd2d7")

# The identity of the loaded game code: 64-bit FNV-1a over the code bytes,
# started from this build's own offset basis. Quick save states compare it,
# so it must stay the same from one release to the next.
set(TDW_CODE_IDENTITY_BASIS "0x7469646577656C6C")
set(TDW_CODE_IDENTITY_PRIME "0x100000001B3")

string(LENGTH "${TDW_RECOMP_DIGEST}" _tdw_digest_length)
if(NOT _tdw_digest_length EQUAL 64 OR NOT TDW_RECOMP_DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TDW_RECOMP_DIGEST must be 64 lower-case hexadecimal characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_constants.h.in
  ${PROJECT_BINARY_DIR}/generated/build_constants.h @ONLY)
add_library(build_constants INTERFACE)
target_include_directories(build_constants INTERFACE ${PROJECT_BINARY_DIR}/generated)
