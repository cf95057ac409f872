/* Asks the service manager for a service and reports what it answered:
   "services srv <result> fs:USER <result> <handle>", then the same for a
   name no service has. */
#include "tg.h"

static void report(const char* name, int32_t init, int32_t result, tg_handle handle) {
    char line[80];
    char* end = tg_append(line, "services srv ");
    end = tg_hex32(end, (uint32_t)init);
    end = tg_append(tg_append(tg_append(end, " "), name), " ");
    end = tg_hex32(end, (uint32_t)result);
    end = tg_append(end, " ");
    tg_hex32(end, handle);
    tg_print(line);
}

int main(void) {
    int32_t init = tg_srv_init();
    tg_handle fs = 0, none = 0;
    report("fs:USER", init, tg_srv_get_service_handle(&fs, "fs:USER"), fs);
    report("nosuch", init, tg_srv_get_service_handle(&none, "nosuch"), none);
    uint32_t id = 0;
    char line[40];
    tg_hex32(tg_append(line, "services thread "), tg_get_thread_id(&id, TG_CURRENT_THREAD) ? 0xFFFFFFFFu : id);
    tg_print(line);
    return 0;
}
