/* A game that waits: it says so, then sleeps for ever a millisecond at a time
   and says so again after every sleep, so that the program runs its frame
   loop until it is told to end (its window closed, a signal) while the
   game's thread still prints: nothing it prints may come after the log's
   exit line. */
#include "tg.h"

int main(void) {
    tg_print("waits: waiting");
    for (;;) {
        tg_sleep_thread(1000000);
        tg_print("waits: still waiting");
    }
}
