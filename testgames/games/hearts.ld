/* The hearts test game's memory image: the runtime's layout (text from
   0x100000, then read-only data, data and the BSS, each kind one segment),
   with the BSS reaching past 0x710000 so that the game's two record
   pointers sit at the game's first-release addresses inside it: the shake
   chain's first word at 0x708998 and the hero record's pointer at 0x70FB60.
   Both are asserted below. */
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
    } :data
    .hearts.shake 0x708998 (NOLOAD) : { KEEP(*(.hearts.shake)) } :data
    .hearts.hero 0x70FB60 (NOLOAD) : {
        KEEP(*(.hearts.hero))
        . = ALIGN(0x1000);
        __bss_end = .;
    } :data
    /DISCARD/ : { *(.note.*) *(.comment) }
}

ASSERT(ADDR(.bss) + SIZEOF(.bss) <= 0x708998, "the game's own BSS reaches the shake's word")
ASSERT(hearts_shake_word == 0x708998 && hearts_hero_word == 0x70FB60, "the game's record pointers")
ASSERT(__bss_end >= 0x710000, "the BSS reaches past 0x710000")
