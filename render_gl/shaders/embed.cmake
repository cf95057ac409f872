# Writes the GLSL file SOURCE into the header OUTPUT as a zero-terminated
# character array named NAME (a raw string literal; the file must not hold
# its closing delimiter).
file(READ "${SOURCE}" text)
string(FIND "${text}" ")tdwglsl\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${SOURCE} holds the embedding's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Made from ${SOURCE} at build time.\n#pragma once\ninline constexpr char ${NAME}[] = R\"tdwglsl(${text})tdwglsl\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
