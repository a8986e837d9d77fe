# Writes a release key source from a public key file: cmake -DKEY_FILE= -DTEMPLATE= -DOUT= -P WriteReleaseKey.cmake
file(READ ${KEY_FILE} RELEASE_KEY)
string(STRIP "${RELEASE_KEY}" RELEASE_KEY)
configure_file(${TEMPLATE} ${OUT} @ONLY)
