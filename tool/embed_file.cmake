# Turns a file into a C++ header holding its bytes, for texts the program
# prints (the manual). Run as
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_file.cmake
# The header defines <name> (the bytes and a terminating zero) and
# <name>Size (the number of bytes without the zero).
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" content "${content}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by embed_file.cmake; edit ${name} instead.\n"
  "#pragma once\n"
  "static const unsigned char ${SYMBOL}[] = {\n${content}0x00};\n"
  "static const unsigned long ${SYMBOL}Size = sizeof(${SYMBOL}) - 1;\n")
# Only a changed text rebuilds what includes the header.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
