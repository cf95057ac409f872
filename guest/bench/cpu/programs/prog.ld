/* A benchmark program's memory image: text from 0x100000, then read-only
   data and data, each on its own pages and in its own segment, then the BSS
   (with the heap) after the data. objcopy's flat image of it is what the
   runner loads at 0x100000. */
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
    .ARM.extab : { *(.ARM.extab .ARM.extab.*) } :rodata
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx .ARM.exidx.*)
        __exidx_end = .;
    } :rodata
    . = ALIGN(0x1000);
    .data : {
        *(.data .data.*)
        . = ALIGN(4);
        __init_array_start = .;
        __init_array_end = .;
        __preinit_array_start = .;
        __preinit_array_end = .;
        __fini_array_start = .;
        __fini_array_end = .;
    } :data
    /* The heap: zero under qemu-arm as all of the BSS is, and made zero by
       the runner before each run (the start file zeroes only the rest). */
    .heap (NOLOAD) : {
        . = ALIGN(8);
        *(.bss.prog_heap)
    } :data
    .bss (NOLOAD) : {
        . = ALIGN(8);
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end__ = .;
    } :data
    end = .;
    _end = .;
    /DISCARD/ : { *(.note.*) *(.comment) *(.init_array*) *(.fini_array*) }
}
