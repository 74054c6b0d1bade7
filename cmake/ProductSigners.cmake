# The product's own programs in the signer table's form, recorded as they are
# built: <build>/signers/<program>.json holds
#   {"<sha256 of the program>": {"teamId": "<MIRELANE_TEAM_ID>", "signingId": "<its identifier>"}}
# so that the exec guard trusts them out of the box (their writes to the
# product's guarded folders pass). Installing merges them into the signer
# table (scripts/run does it for its sandbox):
#   cmake -DTABLE=<root>/etc/mirelane/code-signers.json -DRECORDS=<build>/signers -P cmake/MergeSigners.cmake
# The target product-signers records every program that is built.

add_custom_target(product-signers ALL)

function(mirelane_record_signer target signing_id)
  if(NOT TARGET ${target})
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/signers/${target}.json)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DTEAM_ID=${MIRELANE_TEAM_ID}
      -DSIGNING_ID=${signing_id} -DOUTPUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/RecordSigner.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/RecordSigner.cmake
    COMMENT "Recording ${target} among the product's signers"
    VERBATIM)
  add_custom_target(${target}-signer DEPENDS ${out})
  add_dependencies(product-signers ${target}-signer)
endfunction()

# The identifiers the bundles carry (the daemon's is its launchd label).
mirelane_record_signer(Mirelane local.mirelane.mac)
mirelane_record_signer(mirelaned local.mirelane.mac.daemon)
mirelane_record_signer(Siftwall local.mirelane.mac.Siftwall)
mirelane_record_signer(Execwarden local.mirelane.mac.Execwarden)
