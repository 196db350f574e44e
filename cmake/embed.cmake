# Run as `cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -P embed.cmake`: writes a
# header in which the constant `NAME` (a std::string_view) holds the bytes of INPUT exactly.
file(READ "${INPUT}" content)
string(FIND "${content}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw string delimiter )embedded\" and cannot be embedded")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by cmake/embed.cmake.\n"
     "#pragma once\n\n#include <string_view>\n\n"
     "inline constexpr std::string_view ${NAME} = R\"embedded(${content})embedded\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
