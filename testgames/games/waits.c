/* A game that waits: it says so once and then sleeps for ever, a tenth of a
   second at a time, so that the program runs its frame loop until it is told
   to end (its window closed, a signal). */
#include "tg.h"

int main(void) {
    tg_print("waits: waiting");
    for (;;) tg_sleep_thread(100000000);
}
