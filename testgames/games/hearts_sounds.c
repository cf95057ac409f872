/* The hearts test game with the game's sound functions (see hearts.c). */
#define HEARTS_SOUNDS 1
#include "hearts.c"
