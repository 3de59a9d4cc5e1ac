# The key a self-update's signature must verify with.
#
# The development key pair's private half is in the repository (pelorin-backend signs with it), so
# a release build that trusted it would start anything anyone signs. Configure therefore refuses a
# Release or MinSizeRel build that keeps the development key, unless
# PELORIN_ALLOW_DEVELOPMENT_UPDATE_KEY asks for it by name; and in those builds the environment
# (PELORIN_UPDATE_KEY) cannot replace the key the build trusts. RelWithDebInfo, the development
# default, and Debug keep both. Included by the build; `cmake -DBUILD_TYPE=… -DKEY=… -DALLOW=…
# -P PelorinUpdateKey.cmake` runs the same check alone and prints what it decided.

set(PELORIN_DEVELOPMENT_UPDATE_KEY "-----BEGIN PUBLIC KEY-----\\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA7bC4jjmYRzN6DSCMi6It\\npcWtBwTjJwyxi35KLHNf+mCB7UBHnAlG/DYB+sbSLsYmzZHdBTgnzNZ5amRkc+s5\\nq6bJ3vGgdTzpzuLtVNo70auDg4QegY3dmPhJLZrODCiNFlX7WlLaD8sLPFrJKoM5\\ns+NM1xkNLNOwOR/BAgGJKlU/ZF81nrmsSSUMhIXtvE+L5d35FH+T862BygeCYh2q\\norsLxFo+IdeKj763rtrDA604Y7tQptsVgMyGQg5TaUAnvMiCvTD6xX8LP9+tL3Du\\nSDl/p3uEVGkCWkmGtNL4yaID1D8VgAHSJNKk08RNl9OabqV0A3sub4bVZBeAGO6B\\nZQIDAQAB\\n-----END PUBLIC KEY-----")

set(PELORIN_DEFAULT_UPDATE_KEY "${PELORIN_DEVELOPMENT_UPDATE_KEY}" CACHE STRING
  "update publisher's RSA public key (PEM SubjectPublicKeyInfo, newlines as \\n)")
option(PELORIN_ALLOW_DEVELOPMENT_UPDATE_KEY
  "Let a Release or MinSizeRel build trust the development update key, whose private half is public"
  OFF)

# Fails configure for a release build that keeps the development key without the option; sets
# `out_env` to 1 when PELORIN_UPDATE_KEY may replace the key at run time, else 0.
function(pelorin_update_key_settings build_type key allow out_env)
  string(TOUPPER "${build_type}" type)
  set(release FALSE)
  if(type STREQUAL "RELEASE" OR type STREQUAL "MINSIZEREL")
    set(release TRUE)
  endif()
  if(release AND key STREQUAL PELORIN_DEVELOPMENT_UPDATE_KEY AND NOT allow)
    message(FATAL_ERROR
      "A ${build_type} build would trust the development update key, whose private half is in "
      "the repository: set PELORIN_DEFAULT_UPDATE_KEY to the publisher's public key, or "
      "-DPELORIN_ALLOW_DEVELOPMENT_UPDATE_KEY=ON to keep the development key on purpose.")
  endif()
  if(release)
    set(${out_env} 0 PARENT_SCOPE)
  else()
    set(${out_env} 1 PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(KEY STREQUAL "development")
    set(KEY "${PELORIN_DEVELOPMENT_UPDATE_KEY}")
  endif()
  pelorin_update_key_settings("${BUILD_TYPE}" "${KEY}" "${ALLOW}" from_environment)
  message(STATUS "PELORIN_UPDATE_KEY_FROM_ENVIRONMENT=${from_environment}")
endif()
