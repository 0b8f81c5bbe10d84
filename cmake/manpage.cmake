# Makes the manual page corvane-agent(1) from the agent's `--help` (cmake -P, at build time).
# AGENT: the executable; EMULATOR: what runs it in a cross build (a list, may be empty); HELP2MAN,
# GZIP: the tools; VERSION; INCLUDE: help2man's extra sections; WORK: a scratch directory; OUT: the
# gzipped page. The agent runs with an empty environment and a home of its own under WORK: loading
# its settings creates its directories there, and its settings report goes to standard output before
# the help text, so the text is taken from the line that opens it.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/bin")
execute_process(
  COMMAND env -i "HOME=${WORK}/home" PATH=/usr/bin:/bin ${EMULATOR} "${AGENT}" --help
  WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(FIND "${out}" "Corvane Agent is " start)
if(NOT status EQUAL 0 OR start LESS 0)
  message(FATAL_ERROR "corvane-agent --help failed (${status}): ${out}${err}")
endif()
string(SUBSTRING "${out}" ${start} -1 help)
file(WRITE "${WORK}/help.txt" "${help}")
# help2man reads the text from a program of the agent's name.
file(WRITE "${WORK}/bin/corvane-agent" "#!/bin/sh\ncat '${WORK}/help.txt'\n")
file(CHMOD "${WORK}/bin/corvane-agent" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--version-string=${VERSION}" "--include=${INCLUDE}"
          "--name=device agent for drones and remote vehicles" "--output=${WORK}/corvane-agent.1"
          "${WORK}/bin/corvane-agent"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${err}")
endif()
execute_process(COMMAND "${GZIP}" -9nc "${WORK}/corvane-agent.1" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed (${status})")
endif()
