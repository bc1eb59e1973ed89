/* A host program on a bus that orvod shares, through the library and ORVO_COM<PORT>=tcp://...:
 * writes its own axis parameter COUNT times and reads each value back, asking the modules that
 * must stay unanswered (silent or late ones) in between. One line per exchange pair on stdout,
 * then "done"; the first wrong reply ends it with status 1.
 * Usage: orvod_host_client PORT MODULE PARAM BASE COUNT TIMEOUT_MS [UNANSWERED_MODULE...] */
#include <stdio.h>
#include <stdlib.h>

#include "OrvoMotionApi.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: orvod_host_client PORT MODULE PARAM BASE COUNT TIMEOUT_MS [MODULE...]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const unsigned char module = (unsigned char)atoi(argv[2]);
    const unsigned char param = (unsigned char)atoi(argv[3]);
    const int base = atoi(argv[4]), count = atoi(argv[5]);
    if (ORVOTech_QDRV_OpenComm(port, 115200) != 1) {
        fprintf(stderr, "cannot open COM%d\n", port);
        return 1;
    }
    ORVOTech_QDRV_SetTimeout(port, atoi(argv[6]));
    int failed = 0;
    for (int j = 0; j < count && !failed; ++j) {
        int set = -1, got = -1, other = -1;
        const int value = base + j;
        int setCode = ORVOTech_QDRV_Sync_SetAxisParam(port, module, param, value, &set);
        if (argc > 7 && j % 4 == 0) {
            unsigned char silent = (unsigned char)atoi(argv[7 + (j / 4) % (argc - 7)]);
            int code = ORVOTech_QDRV_Sync_GetAxisParam(port, silent, 1, &other);
            if (code != -3) {
                fprintf(stderr, "module %d answered %d (value %d); no reply was due\n", silent, code, other);
                failed = 1;
            }
        }
        int getCode = ORVOTech_QDRV_Sync_GetAxisParam(port, module, param, &got);
        if (setCode != 100 || set != value || getCode != 100 || got != value) {
            fprintf(stderr, "exchange %d: set %d -> %d (%d), get -> %d (%d)\n", j, value, setCode, set,
                    getCode, got);
            failed = 1;
        }
        if (ORVOTech_QDRV_GetQueueCount(port) != 0) {
            fprintf(stderr, "exchange %d: %d replies beyond those asked for\n", j,
                    ORVOTech_QDRV_GetQueueCount(port));
            failed = 1;
        }
        printf("exchange %d\n", j);
        fflush(stdout);
    }
    ORVOTech_QDRV_CloseComm(port);
    if (!failed) printf("done\n");
    return failed;
}
