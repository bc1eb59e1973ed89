/* Opens one COM port in a process of its own; the exit status is OpenComm's result. */
#include <stdlib.h>

#include "OrvoMotionApi.h"

int main(int argc, char** argv) {
    int opened;
    if (argc != 2) return 2;
    opened = ORVOTech_QDRV_OpenComm(atoi(argv[1]), 115200);
    ORVOTech_QDRV_CloseComm(-1);
    return opened;
}
