# Freestanding x86-64 shared objects (the sample game, test fixtures) and
# their boot files. They are built with the system C compiler through custom
# commands, so that none of the project's own flags reach them.

find_program(KW_FREESTANDING_CC NAMES gcc DOC "C compiler for the sample game")
if(NOT KW_FREESTANDING_CC)
  set(KW_FREESTANDING_CC ${CMAKE_C_COMPILER})
endif()

set(KW_FREESTANDING_CFLAGS
  -O2 -g -fPIC -ffreestanding -fno-builtin -fno-stack-protector -fvisibility=hidden
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
  # A copy loop must not turn into a call of the memset it implements.
  -fno-tree-loop-distribute-patterns
  -Wall -Wextra)
if(KW_WERROR)
  list(APPEND KW_FREESTANDING_CFLAGS -Werror)
endif()

# kw_freestanding_so(OUTPUT file SOURCES src... [LINKER_SCRIPT file] [LINK_FLAGS flag...]
#                    [DEFINES NAME=value...] [INCLUDE_DIRS dir...] [DEPENDS file...])
# Compiles each source (C or assembly) to <name>.o in <output name>.obj beside
# OUTPUT, with -D for each of DEFINES and each of INCLUDE_DIRS searched by the
# preprocessor and by the assembler's .incbin, and links them with -shared
# -nostdlib; without a linker script the toolchain's default layout is used.
# Every object is rebuilt when one of DEPENDS changes (files that .incbin
# pulls in, which the compiler's dependency list leaves out).
function(kw_freestanding_so)
  cmake_parse_arguments(F "" "OUTPUT;LINKER_SCRIPT" "SOURCES;LINK_FLAGS;DEFINES;INCLUDE_DIRS;DEPENDS" ${ARGN})
  get_filename_component(out_dir ${F_OUTPUT} DIRECTORY)
  get_filename_component(out_name ${F_OUTPUT} NAME_WE)
  set(obj_dir ${out_dir}/${out_name}.obj)
  set(defines)
  foreach(define ${F_DEFINES})
    list(APPEND defines -D${define})
  endforeach()
  foreach(dir ${F_INCLUDE_DIRS})
    list(APPEND defines -I${dir} -Wa,-I,${dir})
  endforeach()
  set(objects)
  foreach(src ${F_SOURCES})
    get_filename_component(src_path ${src} ABSOLUTE)
    get_filename_component(src_name ${src} NAME_WE)
    set(obj ${obj_dir}/${src_name}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${KW_FREESTANDING_CC} ${KW_FREESTANDING_CFLAGS} ${defines} -MD -MF ${obj}.d -c ${src_path} -o ${obj}
      DEPENDS ${src_path} ${F_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "Compiling freestanding ${src_name}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(link_flags -shared -nostdlib -Wl,-z,norelro -Wl,--build-id=none -Wl,-z,noexecstack ${F_LINK_FLAGS})
  set(depends ${objects})
  if(F_LINKER_SCRIPT)
    get_filename_component(script ${F_LINKER_SCRIPT} ABSOLUTE)
    list(APPEND link_flags -Wl,-T,${script})
    list(APPEND depends ${script})
  endif()
  add_custom_command(OUTPUT ${F_OUTPUT}
    COMMAND ${KW_FREESTANDING_CC} ${link_flags} -o ${F_OUTPUT} ${objects}
    DEPENDS ${depends}
    COMMENT "Linking freestanding ${out_name}"
    VERBATIM)
endfunction()

# kw_boot_file(OUTPUT file SHARED_OBJECT so MANIFEST file [VERSION n])
# Runs mkboot for one boot file; without VERSION the manifest's version is
# written. Nothing builds it unless a target depends on OUTPUT.
function(kw_boot_file)
  cmake_parse_arguments(B "" "OUTPUT;SHARED_OBJECT;MANIFEST;VERSION" "" ${ARGN})
  get_filename_component(manifest ${B_MANIFEST} ABSOLUTE)
  set(version)
  if(B_VERSION)
    set(version --version ${B_VERSION})
  endif()
  add_custom_command(OUTPUT ${B_OUTPUT}
    COMMAND mkboot --manifest ${manifest} --out ${B_OUTPUT} ${version} ${B_SHARED_OBJECT}
    DEPENDS mkboot ${manifest} ${B_SHARED_OBJECT}
    COMMENT "Writing ${B_OUTPUT}"
    VERBATIM)
endfunction()

# kw_boot_files(TARGET name SHARED_OBJECT so MANIFEST file OUTPUT_DIR dir [EXTRA file...])
# Writes boot-v1.bin to boot-v5.bin and boot.bin (the manifest's version) in
# dir, behind the custom target name (part of ALL), which also builds the
# EXTRA files (outputs of kw_boot_file).
function(kw_boot_files)
  cmake_parse_arguments(B "" "TARGET;SHARED_OBJECT;MANIFEST;OUTPUT_DIR" "EXTRA" ${ARGN})
  set(outputs)
  foreach(version 1 2 3 4 5)
    set(out ${B_OUTPUT_DIR}/boot-v${version}.bin)
    kw_boot_file(OUTPUT ${out} SHARED_OBJECT ${B_SHARED_OBJECT} MANIFEST ${B_MANIFEST} VERSION ${version})
    list(APPEND outputs ${out})
  endforeach()
  kw_boot_file(OUTPUT ${B_OUTPUT_DIR}/boot.bin SHARED_OBJECT ${B_SHARED_OBJECT} MANIFEST ${B_MANIFEST})
  list(APPEND outputs ${B_OUTPUT_DIR}/boot.bin ${B_EXTRA})
  add_custom_target(${B_TARGET} ALL DEPENDS ${outputs})
endfunction()
