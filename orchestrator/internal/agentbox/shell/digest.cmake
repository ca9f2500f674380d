# Writes a header that names the command shell program by its SHA-256, so that the file embedding
# the program (by .incbin, which no compiler cache sees) is rebuilt whenever the program changes.
file(SHA256 "${PROGRAM}" digest)
set(text "#pragma once\n#define DOVRIK_COMMAND_SHELL_DIGEST \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
