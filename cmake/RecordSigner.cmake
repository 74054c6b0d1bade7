# cmake -DPROGRAM=<file> -DTEAM_ID=<team> -DSIGNING_ID=<id> -DOUTPUT=<file> -P RecordSigner.cmake
# Writes the program's signer-table entry: {"<sha256>": {"teamId": ..., "signingId": ...}}.
foreach(value TEAM_ID SIGNING_ID)
  if(NOT "${${value}}" MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "${value} \"${${value}}\" is not a plain identifier")
  endif()
endforeach()
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()
file(SHA256 "${PROGRAM}" digest)
string(TOLOWER "${digest}" digest)
file(WRITE "${OUTPUT}.new" "{\"${digest}\": {\"teamId\": \"${TEAM_ID}\", \"signingId\": \"${SIGNING_ID}\"}}\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
