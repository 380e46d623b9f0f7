# Runs the build record generator on throw-away source trees.
# Inputs: GENERATOR, WORK_DIR.

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/plain" "${WORK_DIR}/repo")
# Keep git from finding the project's own checkout above WORK_DIR.
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK_DIR}")
set(ENV{GIT_CONFIG_GLOBAL} "/dev/null")
set(ENV{GIT_CONFIG_NOSYSTEM} "1")

function(generate source output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${output} -DTARGET_ID=7
            "-DFIRMWARE_ORIGIN=Lab \"B\"" -P ${GENERATOR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed on ${source}")
  endif()
endfunction()

function(expect_line file line)
  file(READ "${file}" content)
  string(FIND "${content}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "'${line}' missing from ${file}:\n${content}")
  endif()
endfunction()

string(TIMESTAMP today "%Y-%m-%d")

# Outside a checkout: the fallbacks.
set(out "${WORK_DIR}/plain.h")
generate("${WORK_DIR}/plain" "${out}")
expect_line("${out}" "#define VERSION_INFO_GIT_HASH \"00000000\"")
expect_line("${out}" "#define VERSION_INFO_GIT_BRANCH \"unknown\"")
expect_line("${out}" "#define VERSION_INFO_GIT_ORIGIN \"unknown\"")
expect_line("${out}" "#define VERSION_INFO_RELEASE \"0.1.0-dev\"")
expect_line("${out}" "#define VERSION_INFO_DIRTY false")
expect_line("${out}" "#define VERSION_INFO_TARGET 7")
expect_line("${out}" "#define VERSION_INFO_FIRMWARE_ORIGIN \"Lab \\\"B\\\"\"")
expect_line("${out}" "#define VERSION_INFO_BUILD_DATE \"${today}\"")

# An unchanged record is not rewritten, so nothing recompiles.
execute_process(COMMAND touch -d "2000-01-01 00:00:00 UTC" "${out}")
generate("${WORK_DIR}/plain" "${out}")
file(TIMESTAMP "${out}" year "%Y" UTC)
if(NOT year STREQUAL "2000")
  message(FATAL_ERROR "unchanged record was rewritten")
endif()

# A checkout: hash, branch, tag, dirty flag, origin without credentials.
find_program(GIT git REQUIRED)
set(repo "${WORK_DIR}/repo")
function(git)
  execute_process(COMMAND ${GIT} -C ${repo} -c user.name=t -c user.email=t@t ${ARGN}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()
git(init -q -b feature/x)
file(WRITE "${repo}/file.txt" "one\n")
git(add file.txt)
git(commit -q -m one)
git(tag v2.0)
git(config remote.origin.url https://user:secret@example.com/tamber.git)
execute_process(COMMAND ${GIT} -C ${repo} rev-parse HEAD OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
string(SUBSTRING "${head}" 0 8 short)

set(out "${WORK_DIR}/repo.h")
generate("${repo}" "${out}")
expect_line("${out}" "#define VERSION_INFO_GIT_HASH \"${short}\"")
expect_line("${out}" "#define VERSION_INFO_GIT_BRANCH \"feature/x\"")
expect_line("${out}" "#define VERSION_INFO_RELEASE \"v2.0\"")
expect_line("${out}" "#define VERSION_INFO_DIRTY false")
expect_line("${out}" "#define VERSION_INFO_GIT_ORIGIN \"https://example.com/tamber.git\"")

# An uncommitted change marks the build dirty on the next build.
file(WRITE "${repo}/file.txt" "two\n")
generate("${repo}" "${out}")
expect_line("${out}" "#define VERSION_INFO_DIRTY true")
