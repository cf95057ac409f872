/* The hearts-sounds test game's memory image: hearts.ld's, with the game's
   sound function at 0x40A7EC and the two that name a sound at 0x56CAD4 and
   0x56CB18 in the text; the BSS still reaches past 0x710000, with the shake
   chain's first word at 0x708998 and the hero record's pointer at
   0x70FB60. Every address is asserted below. */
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
    .hearts.play_sound 0x40A7EC : { KEEP(*(.hearts.play_sound)) } :text
    .hearts.sound_label 0x56CAD4 : { KEEP(*(.hearts.sound_label)) } :text
    .hearts.sound_kind 0x56CB18 : { KEEP(*(.hearts.sound_kind)) } :text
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

ASSERT(ADDR(.text) + SIZEOF(.text) <= 0x40A7EC, "the game's own code reaches the sound function")
ASSERT(hearts_play_sound == 0x40A7EC && hearts_sound_label == 0x56CAD4 && hearts_sound_kind == 0x56CB18,
       "the sound functions")
ASSERT(ADDR(.bss) + SIZEOF(.bss) <= 0x708998, "the game's own BSS reaches the shake's word")
ASSERT(hearts_shake_word == 0x708998 && hearts_hero_word == 0x70FB60, "the game's record pointers")
ASSERT(__bss_end >= 0x710000, "the BSS reaches past 0x710000")
