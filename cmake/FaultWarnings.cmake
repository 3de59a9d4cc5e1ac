# Warnings that name a fault stop the build: a value cut short, a read before
# any write, a missing return, a format that does not fit its argument, a comparison across signs,
# a switch that misses a case, memory freed the wrong way, an address of a dead local. The other
# warnings stay warnings, and so do the ones GCC derives from its optimiser's flow analysis
# (maybe-uninitialized, array-bounds, stringop-overflow, use-after-free, dangling-pointer): GCC 12
# raises those on correct code inside the standard headers, and they change with the build type.
# Each compiler gets the names it knows.
#
# Configuring then shows that the compiler really refuses such code: each case of
# fault_warnings.cc must fail to compile with the project's flags and name its warning, and the
# same file without a case must compile (so the cases fail for their fault, not for the flags).
# missing-field-initializers is not among them: GCC raises it for every aggregate that leaves out a
# member with a default initializer, which is how the tree's option structs and case tables are
# meant to be written, so it names no fault there.
set(PELORIN_FAULT_WARNINGS narrowing uninitialized return-type format
    sign-compare switch parentheses implicit-fallthrough reorder init-self delete-non-virtual-dtor
    address nonnull sequence-point mismatched-new-delete)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PELORIN_FAULT_WARNINGS class-memaccess return-local-addr)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND PELORIN_FAULT_WARNINGS return-stack-address sometimes-uninitialized unsequenced)
endif()
list(TRANSFORM PELORIN_FAULT_WARNINGS PREPEND -Werror= OUTPUT_VARIABLE PELORIN_FAULT_WARNING_FLAGS)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${PELORIN_FAULT_WARNING_FLAGS}>")

# case name → what the compiler's message must mention (g++ and clang name these alike)
set(cases
  "NONE="
  "NARROWING=narrowing"
  "UNINITIALIZED_MEMBER=uninitialized"
  "MISSING_RETURN=return-type"
  "SIGN_COMPARE=sign-compare")
foreach(entry ${cases})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(LENGTH entry parts)
  set(expected "")
  if(parts GREATER 1)
    list(GET entry 1 expected)
  endif()
  try_compile(compiled SOURCE_FROM_FILE fault_warnings.cc ${CMAKE_CURRENT_LIST_DIR}/fault_warnings.cc
    NO_CACHE
    COMPILE_DEFINITIONS -Wall -Wextra ${PELORIN_FAULT_WARNING_FLAGS} -DPELORIN_CASE_${name}
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE output)
  if(NOT expected AND NOT compiled)
    message(FATAL_ERROR "fault_warnings.cc does not compile without a fault:\n${output}")
  elseif(expected AND compiled)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} accepts the ${name} fault with the project's flags")
  elseif(expected AND NOT output MATCHES "error:[^\n]*${expected}")
    message(FATAL_ERROR "the ${name} fault fails for another reason than ${expected}:\n${output}")
  endif()
endforeach()
message(STATUS "Fault warnings refuse: narrowing, uninitialized member, missing return, sign compare")
