# pelorin_add_resource(TARGET TYPE ID FILE)
#
# Links FILE into TARGET's executable as a resource found by TYPE (text, e.g. "ZIPRES") and numeric
# ID, the way a Windows program carries resources in its image. The bytes go into read-only data and
# one descriptor per resource into the "pelorin_rtab" section, which platform::FindResource walks
# through the linker's __start_/__stop_ symbols. The generated object is a direct source of the
# target, so the linker never drops it.
#
# In the Windows build the file becomes a real resource of the image (windres), found there with
# FindResourceW; "ICON" becomes the program's icon group, which Explorer and the shortcuts show.
function(pelorin_add_resource target type id file)
  get_filename_component(abs ${file} ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${target}_${type}_${id}" tag)
  if(WIN32)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${tag}.rc)
    file(WRITE ${rc} "${id} ${type} \"${abs}\"\n")
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${abs})
    target_sources(${target} PRIVATE ${rc})
    return()
  endif()
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${tag}.S)
  file(WRITE ${asm}.in
"  .section .rodata.${tag},\"a\"
  .balign 16
${tag}_data:
  .incbin \"@RES_FILE@\"
${tag}_end:
  .byte 0
${tag}_type:
  .asciz \"${type}\"
  .section pelorin_rtab,\"aw\"
  .balign 8
  .quad ${tag}_type
  .quad ${id}
  .quad ${tag}_data
  .quad ${tag}_end - ${tag}_data
  .section .note.GNU-stack,\"\",@progbits
")
  set(RES_FILE ${abs})
  configure_file(${asm}.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${abs} LANGUAGE ASM)
  target_sources(${target} PRIVATE ${asm})
endfunction()
