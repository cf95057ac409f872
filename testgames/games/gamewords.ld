/* The gamewords test game's memory image: the runtime's layout (text from
   0x100000, then read-only data, data and the BSS, each kind one segment),
   with the functions of gamewords_code.S at the game's first-release
   addresses inside the text and the game's three records at theirs inside
   the data. Every address the port checks is asserted below. */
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
    .gw.message_setup 0x11EE2C : { KEEP(*(.gw.message_setup)) } :text
    .gw.read_back_a 0x158CAC : { KEEP(*(.gw.read_back_a)) } :text
    .gw.map_objects 0x1C5988 : { KEEP(*(.gw.map_objects)) } :text
    .gw.near_far 0x24DDF8 : { KEEP(*(.gw.near_far)) } :text
    .gw.camera_setup 0x265BC0 : { KEEP(*(.gw.camera_setup)) } :text
    .gw.fov_get 0x2684B0 : { KEEP(*(.gw.fov_get)) } :text
    .gw.camera 0x27462C : { KEEP(*(.gw.camera)) } :text
    .gw.damage 0x292874 : { KEEP(*(.gw.damage)) } :text
    .gw.read_back_b 0x32432C : { KEEP(*(.gw.read_back_b)) } :text
    .gw.culling 0x3FB1D0 : { KEEP(*(.gw.culling)) } :text
    .gw.stream_update 0x41A2D4 : { KEEP(*(.gw.stream_update)) } :text
    .gw.frustum_a 0x494EAC : { KEEP(*(.gw.frustum_a)) } :text
    .gw.gleams 0x53F41C : { KEEP(*(.gw.gleams)) } :text
    .gw.frustum_b 0x57EFC0 : { KEEP(*(.gw.frustum_b)) } :text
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
    .gw.camera_manager 0x708998 : { KEEP(*(.gw.camera_manager)) } :data
    .gw.scene 0x709DF8 : { KEEP(*(.gw.scene)) } :data
    .gw.player_data 0x70FB60 : { KEEP(*(.gw.player_data)) } :data
    . = ALIGN(0x1000);
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } :data
    /DISCARD/ : { *(.note.*) *(.comment) }
}

ASSERT(ADDR(.text) + SIZEOF(.text) <= 0x11EE2C, "the game's own code reaches the message set-up")
ASSERT(ADDR(.data) + SIZEOF(.data) <= 0x708998, "the data reaches the camera manager's word")
ASSERT(gw_message_setup == 0x11EE2C, "the message set-up")
ASSERT(gw_read_back_a_call == 0x158CB4 && gw_read_back_a_return == 0x158CB8, "the first read-back")
ASSERT(gw_map_objects_call == 0x1C5994 && gw_map_distance == 0x1C59C0, "the map objects' call")
ASSERT(gw_near_far == 0x24DDF8, "the near and far distances")
ASSERT(gw_camera_setup == 0x265BC0, "the camera set-up")
ASSERT(gw_fov_get == 0x2684B0, "the field of view's read")
ASSERT(gw_camera_call == 0x274638, "the camera's call")
ASSERT(gw_damage_load == 0x292878, "the damage's load")
ASSERT(gw_read_back_b_call == 0x324334 && gw_read_back_b_return == 0x324338, "the second read-back")
ASSERT(gw_culling == 0x3FB1D0, "the culling")
ASSERT(gw_stream_update == 0x41A2D4 && gw_stream_body == 0x41A2DC, "the stream update")
ASSERT(gw_frustum_a == 0x494EAC && gw_frustum_b == 0x57EFC0, "the frustum")
ASSERT(gw_gleams_branch == 0x53F420, "the gleams' branch")
ASSERT(gw_camera_manager == 0x708998 && gw_scene == 0x709DF8 && gw_player_data == 0x70FB60, "the game's records")
