/* A test game's memory image: text from 0x100000, then read-only data and
   data, each on its own pages and in its own segment, then the BSS on the
   page after the data. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x100000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } :text
    . = ALIGN(0x1000);
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } :rodata
    .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } :rodata
    . = ALIGN(0x1000);
    .data : {
        *(.data .data.*)
        . = ALIGN(4);
    } :data
    . = ALIGN(0x1000);
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } :data
    /DISCARD/ : { *(.note.*) *(.comment) }
}
