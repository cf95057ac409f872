/* The terrain test game's memory image: the start file at 0x100000, the
   game's functions of terrain.c at the game's first-release addresses in
   ascending order, then the rest of the code, the read-only data and the
   data, with the game's four records at theirs inside the data. Every
   address the port calls or reads is asserted below. */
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
    .text.start : { KEEP(*(.text.start)) } :text
    .tr.heap_switch 0x10983C : { KEEP(*(.tr.heap_switch)) } :text
    .tr.heap_create 0x10CC7C : { KEEP(*(.tr.heap_create)) } :text
    .tr.alloc 0x10CF28 : { KEEP(*(.tr.alloc)) } :text
    .tr.resource_ready 0x23387C : { KEEP(*(.tr.resource_ready)) } :text
    .tr.object_new 0x2C2D00 : { KEEP(*(.tr.object_new)) } :text
    .tr.owner_start 0x49AD58 : { KEEP(*(.tr.owner_start)) } :text
    .tr.place 0x4CEAF0 : { KEEP(*(.tr.place)) } :text
    .tr.model_new 0x533400 : { KEEP(*(.tr.model_new)) } :text
    .tr.resource_new 0x6893EC : { KEEP(*(.tr.resource_new)) } :text
    .text : {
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
    .tr.scene_pointer 0x709DF8 : { KEEP(*(.tr.scene_pointer)) } :data
    .tr.scene_object 0x70B960 : { KEEP(*(.tr.scene_object)) } :data
    .tr.player_pointer 0x70FB60 : { KEEP(*(.tr.player_pointer)) } :data
    .tr.holder_pointer 0x715210 : { KEEP(*(.tr.holder_pointer)) } :data
    . = ALIGN(0x1000);
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } :data
    /DISCARD/ : { *(.note.*) *(.comment) }
}

ASSERT(ADDR(.text.start) + SIZEOF(.text.start) <= 0x10983C, "the start file reaches the heap switch")
ASSERT(tr_heap_switch == 0x10983C && tr_heap_create == 0x10CC7C && tr_alloc == 0x10CF28, "the heap")
ASSERT(ADDR(.tr.heap_create) + SIZEOF(.tr.heap_create) <= 0x10CF28, "the heap's making reaches the allocator")
ASSERT(tr_resource_ready == 0x23387C && tr_resource_new == 0x6893EC && tr_model_new == 0x533400, "the resources")
ASSERT(tr_object_new == 0x2C2D00 && tr_place == 0x4CEAF0, "the scene objects")
ASSERT(tr_owner_start == 0x49AD58, "the frame owner's registration")
ASSERT(ADDR(.data) + SIZEOF(.data) <= 0x709DF8, "the data reaches the scene record's pointer")
ASSERT(tr_scene_pointer == 0x709DF8 && tr_scene_object_pointer == 0x70B960, "the scene's records")
ASSERT(tr_player_pointer == 0x70FB60 && tr_holder_pointer == 0x715210, "the player data and the heap holder")
