# Writes a GLSL source as a C++ string constant: cmake -DIN=<source>
# -DOUT=<header> -DVAR=<name> -P embed_glsl.cmake
file(READ "${IN}" text)
file(WRITE "${OUT}" "// Made from ${IN} at build time.\n#pragma once\nstatic const char ${VAR}[] = R\"glsl(${text})glsl\";\n")
