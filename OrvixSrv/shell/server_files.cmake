# Writes the server's manifest with the base64 signature of its data archive (run as cmake -P with
# TEMPLATE, SIGNATURE (the base64 file), VERSION and OUTPUT set).
file(READ "${SIGNATURE}" ORVIX_SIGNATURE)
string(STRIP "${ORVIX_SIGNATURE}" ORVIX_SIGNATURE)
set(ORVIX_VERSION "${VERSION}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
