/* Layout of the sample game: every PT_LOAD starts on a page of its own, so
   that the loader can protect each one separately. Read-only data (with the
   ELF headers and the dynamic tables) first, then code, then writable data
   and .bss. The game's own libc module is kept together at the end of the
   code so that its range can be named in the manifest. */
PHDRS
{
    rodata PT_LOAD FILEHDR PHDRS FLAGS(4);
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    tls PT_TLS FLAGS(4);
    dynamic PT_DYNAMIC FLAGS(6);
}

SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :rodata
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .rela.dyn : { *(.rela.init) *(.rela.text .rela.text.*) *(.rela.rodata .rela.rodata.*) *(.rela.data.rel.ro .rela.data.rel.ro.*) *(.rela.data .rela.data.*) *(.rela.got) *(.rela.bss .rela.bss.*) }
    .rela.plt : { *(.rela.plt) }
    .rodata : { *(.rodata .rodata.*) }

    . = ALIGN(4096);
    .plt : { *(.plt) *(.plt.got) } :text
    .text : { *(EXCLUDE_FILE(*libc.o) .text EXCLUDE_FILE(*libc.o) .text.*) }
    .text.libc : {
        HIDDEN(libc_module_begin = .);
        *libc.o(.text .text.*)
        HIDDEN(libc_module_end = .);
    }

    . = ALIGN(4096);
    .tdata : { *(.tdata .tdata.*) } :data :tls
    .tbss : { *(.tbss .tbss.*) } :data :tls
    .dynamic : { *(.dynamic) } :data :dynamic
    .got : { *(.got) } :data
    .got.plt : { *(.got.plt) }
    .data : { *(.data.rel.ro .data.rel.ro.* .data.rel .data.rel.* .data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }

    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.interp) }
}
