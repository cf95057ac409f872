/* The tone test game playing the music track of its RomFS (see tone.c). */
#define TONE_MUSIC 1
#include "tone.c"
