# The configure check of the release key, over a table of keys, starting
# from one that the release tool really writes.
#   cmake -DRELEASE_TOOL=<scrivlet-release> -DCHECK=<cmake/CheckReleaseKey.cmake> -DWORK=<folder> -P this file
cmake_minimum_required(VERSION 3.25)
foreach(required RELEASE_TOOL CHECK WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

string(RANDOM LENGTH 8 suffix)
set(folder "${WORK}/keys-${suffix}")
execute_process(COMMAND "${RELEASE_TOOL}" new-key "${folder}" RESULT_VARIABLE made OUTPUT_QUIET)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "scrivlet-release new-key failed: ${made}")
endif()
file(READ "${folder}/public.key" key)
file(REMOVE_RECURSE "${folder}")
string(STRIP "${key}" key)

string(SUBSTRING "${key}" 1 -1 short)
string(SUBSTRING "${key}" 0 43 unpadded)
string(SUBSTRING "${key}" 1 41 middle)
string(SUBSTRING "${key}" 0 42 head)

# Name, key, whether the check accepts it.
set(cases
  "the key new-key writes" "${key}" yes
  "empty: updates are off" "" yes
  "43 characters" "${short}" no
  "45 characters" "A${key}" no
  "a character outside the alphabet" "-${middle}A=" no
  "no = at the end" "${unpadded}A" no
  "bits left over in the last character" "${head}B=" no
  "a false constant" "OFF" no
)

set(failures 0)
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR k "${i} + 1")
  math(EXPR e "${i} + 2")
  list(GET cases ${i} name)
  list(GET cases ${k} value)
  list(GET cases ${e} expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSCRIVLET_RELEASE_KEY=${value}" -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    set(accepted yes)
  else()
    set(accepted no)
  endif()
  if(NOT accepted STREQUAL expected)
    message(SEND_ERROR "${name} (\"${value}\"): accepted ${accepted}, expected ${expected}\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(accepted STREQUAL no AND NOT err MATCHES "SCRIVLET_RELEASE_KEY must be")
    message(SEND_ERROR "${name}: refused without saying why:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of the key cases went wrong")
endif()
