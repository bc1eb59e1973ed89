/* A C host program: opens a COM port and reads one module's actual position.
 * Usage: read_position_c [PORT [BAUD [ID]]]   (on Linux COM port N is the device in ORVO_COM<N>) */
#include <stdio.h>
#include <stdlib.h>

#include <OrvoMotionApi.h>

int main(int argc, char** argv) {
    const int port = argc > 1 ? atoi(argv[1]) : 1;
    const int baud = argc > 2 ? atoi(argv[2]) : 9600;
    const int id = argc > 3 ? atoi(argv[3]) : 1;
    int position = 0;
    int result;

    if (id < 0 || id > 255) {
        fprintf(stderr, "module id %d: not 0 to 255\n", id);
        return 2;
    }
    if (ORVOTech_QDRV_OpenComm(port, baud) != 1) {
        fprintf(stderr, "COM%d did not open (on Linux set ORVO_COM%d to the device)\n", port, port);
        return 1;
    }
    ORVOTech_QDRV_SetTimeout(port, 200);
    /* The waiting form: one command frame out, one reply back, its value in position. */
    result = ORVOTech_QDRV_Sync_GetActualPos(port, (unsigned char)id, &position);
    ORVOTech_QDRV_CloseComm(port);
    if (result != ORVO_SUCCESS) {
        fprintf(stderr, "COM%d module %d: result %d (%s)\n", port, id, result,
                OrvoResultMeaning(result) ? OrvoResultMeaning(result) : "module status");
        return 1;
    }
    printf("COM%d module %d: position %d\n", port, id, position);
    return 0;
}
