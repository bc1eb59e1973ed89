/* The public header as C sees it: pointers for out-parameters, null ones never written. */
#include <stdio.h>
#include <string.h>

#include "OrvoMotionApi.h"

static int failures = 0;
/* A failed check is counted and the run goes on, so one run shows every failure; the do/while
   makes the macro a single statement. */
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    int value = 5;
    unsigned char id = 1, cmd = 2, type = 3;
    tagMotorStatus status;
    memset(&status, 0, sizeof status);
    /* Pins the struct's size as a C compiler lays it out, so a changed or differently padded field
       shows up here. */
    CHECK(sizeof status == 60);
    CHECK(ORVOTech_QDRV_GetReply(77, &value) == -2 && value == 5);
    CHECK(ORVOTech_QDRV_GetReply(77, NULL) == -2);
    CHECK(ORVOTech_QDRV_GetReply4(77, NULL, NULL, NULL, NULL) == -2);
    /* Port 77 is never opened here; the calls below must give -3 with a zero time-out. */
    ORVOTech_QDRV_SetTimeout(77, 0);
    CHECK(ORVOTech_QDRV_WaitAndGetReply4(77, &id, &cmd, &value, &type) == -3);
    CHECK(ORVOTech_QDRV_WaitAndGetReply3(77, NULL, NULL, NULL) == -3);
    CHECK(ORVOTech_QDRV_Sync_IsModuleAlive(77, 1, NULL) == -3);
    CHECK(ORVOTech_QDRV_Sync_EnableTypeField(77, 1, 1, NULL) == -3);
    /* The failed calls must have left the out-parameters at their starting values. */
    CHECK(id == 1 && cmd == 2 && type == 3 && value == 5);
    CHECK(ORVOTech_QDRV_OpenComm(-1, 9600) == 0);
    CHECK(ORVOTech_QDRV_OpenComm(2147483647, 9600) == 0);
    /* The smallest int is written as a subtraction because 2147483648 does not fit an int.
       Indexing the result also needs a non-null string. */
    CHECK(ORVOTech_QDRV_GetFirmwareVersion(-2147483647 - 1, 255)[0] == 0);
    ORVOTech_QDRV_CloseComm(-1);
    if (failures == 0) printf("C interface: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
