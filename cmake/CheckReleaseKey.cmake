# Checks the form of the release public key SCRIVLET_RELEASE_KEY: empty
# (updates are off) or the standard base64 text of 32 bytes, which is 44
# characters ending in one "=". CMake's regular expressions have no {n}, so
# the length is counted; the last letter before "=" carries two bits past the
# 32 bytes, which a strict decoder wants zero.
# Included from CMakeLists.txt, or on its own:
#   cmake -DSCRIVLET_RELEASE_KEY=<key> -P cmake/CheckReleaseKey.cmake
if(NOT "${SCRIVLET_RELEASE_KEY}" STREQUAL "")
  string(LENGTH "${SCRIVLET_RELEASE_KEY}" scrivlet_key_length)
  if(NOT scrivlet_key_length EQUAL 44 OR NOT SCRIVLET_RELEASE_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "SCRIVLET_RELEASE_KEY must be the base64 text of a 32-byte Ed25519 public key "
                        "(44 characters, as scrivlet-release new-key writes it to public.key)")
  endif()
  unset(scrivlet_key_length)
endif()
