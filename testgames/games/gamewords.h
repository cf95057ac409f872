/* The gamewords test game's record of what its functions at the game's
   addresses received, shared by its C and its assembly (defines only). */
#ifndef GAMEWORDS_H
#define GAMEWORDS_H

/* Offsets into gw_received (floats). */
#define GW_FOV 0    /* the camera set-up's field of view (radians), s2 */
#define GW_ASPECT 4 /* and its aspect, s3 */
#define GW_NEAR 8   /* the near and far distances, s2 and s3 */
#define GW_FAR 12
#define GW_RECEIVED_WORDS 4

/* The frustum functions' records: the first stores s0 to s3 at +0x9C, the
   second loads s0 from +0xA8 and stores s0 to s3 at +0xB0. */
#define GW_FRUSTUM_A_AT 0x9C
#define GW_FRUSTUM_B_FROM 0xA8
#define GW_FRUSTUM_B_AT 0xB0
#define GW_FRUSTUM_BYTES 0xC0

#endif
