/* Asks the service manager for a service and reports what it answered:
   "services srv <result> fs:USER <result> <handle>", then the same for a
   name no service has; then sends a command no service implements to ptm:u
   twice and reports each reply's header and result:
   "services ptm:u <header> <result>". */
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
    tg_handle ptm = 0;
    tg_srv_get_service_handle(&ptm, "ptm:u");
    for (int i = 0; i < 2; i++) {
        uint32_t* cmd = tg_command_buffer();
        cmd[0] = 0x00050000;
        cmd[1] = 0xFFFFFFFFu;
        int32_t sent = tg_send_sync_request(ptm);
        char reply[60];
        char* end = tg_hex32(tg_append(reply, "services ptm:u "), sent ? 0xFFFFFFFFu : cmd[0]);
        tg_hex32(tg_append(end, " "), cmd[1]);
        tg_print(reply);
    }
    uint32_t id = 0;
    char line[40];
    tg_hex32(tg_append(line, "services thread "), tg_get_thread_id(&id, TG_CURRENT_THREAD) ? 0xFFFFFFFFu : id);
    tg_print(line);
    return 0;
}
