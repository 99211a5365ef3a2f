# GCN shaders written as assembly for the console's GPU generation: each
# source goes through the C preprocessor (so that it can include headers it
# shares with C and C++ code, and assembler macros), then llvm-mc (amdgcn,
# bonaire), and its .text section is cut out as the raw code words.

find_program(KW_LLVM_MC llvm-mc)
find_program(KW_LLVM_OBJCOPY llvm-objcopy)

# kw_gcn_shaders(OUTPUT_DIR dir SOURCES file.s... [INCLUDE_DIRS dir...] OUTPUTS var)
# Writes dir/<name>.bin for each source and sets var to their list.
function(kw_gcn_shaders)
  cmake_parse_arguments(G "" "OUTPUT_DIR;OUTPUTS" "SOURCES;INCLUDE_DIRS" ${ARGN})
  if(NOT KW_LLVM_MC OR NOT KW_LLVM_OBJCOPY)
    message(FATAL_ERROR "llvm-mc and llvm-objcopy (package llvm) assemble the GCN shaders")
  endif()
  set(includes)
  foreach(dir ${G_INCLUDE_DIRS})
    list(APPEND includes -I${dir})
  endforeach()
  set(bins)
  foreach(src ${G_SOURCES})
    get_filename_component(src_path ${src} ABSOLUTE)
    get_filename_component(src_dir ${src_path} DIRECTORY)
    get_filename_component(name ${src} NAME_WE)
    set(pre ${G_OUTPUT_DIR}/${name}.i)
    set(obj ${G_OUTPUT_DIR}/${name}.o)
    set(bin ${G_OUTPUT_DIR}/${name}.bin)
    # -undef: no predefined macros (linux, unix) to replace words of the
    # assembly.
    add_custom_command(OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${G_OUTPUT_DIR}
      COMMAND ${CMAKE_C_COMPILER} -E -P -undef -x assembler-with-cpp -I${src_dir} ${includes}
        -MD -MF ${pre}.d -MT ${bin} -o ${pre} ${src_path}
      COMMAND ${KW_LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj -o ${obj} ${pre}
      COMMAND ${KW_LLVM_OBJCOPY} -O binary --only-section=.text ${obj} ${bin}
      DEPENDS ${src_path}
      DEPFILE ${pre}.d
      COMMENT "Assembling GCN shader ${name}"
      VERBATIM)
    list(APPEND bins ${bin})
  endforeach()
  set(${G_OUTPUTS} ${bins} PARENT_SCOPE)
endfunction()
