/* A short host program: open a port, count the modules, read their versions, send a raw
 * command both ways and print every reply. Usage: orvo-demo [PORT [BAUD [MAX_ID]]] */
#include <stdio.h>
#include <stdlib.h>

#include "OrvoMotionApi.h"

/* The header's meaning of a result code; a module status byte without one is named as such. */
static const char* Meaning(int result) {
    /* The lookup gives null for a code the header does not list, and printf must not get null for
       %s. */
    const char* meaning = OrvoResultMeaning(result);
    return meaning ? meaning : "module status";
}

/* Prints ORVO_FRAME_SIZE bytes without checking, so frame must point to at least that many. */
static void PrintFrame(const char* label, const unsigned char* frame) {
    int i;
    printf("  %s", label);
    for (i = 0; i < ORVO_FRAME_SIZE; ++i) printf(" %02X", frame[i]);
    printf("\n");
}

int main(int argc, char** argv) {
    /* Arguments count from the left: a baud rate needs a port before it, and a largest id needs
       both. */
    const int port = argc > 1 ? atoi(argv[1]) : 3;
    const int baud = argc > 2 ? atoi(argv[2]) : 115200;
    const int maxId = argc > 3 ? atoi(argv[3]) : 3;
    int id, count, result, value = 0;
    unsigned char replyId = 0, replyCmd = 0;

    if (ORVOTech_QDRV_OpenComm(port, baud) != 1) {
        fprintf(stderr, "COM%d did not open (on Linux set ORVO_COM%d to the device)\n", port, port);
        return 1;
    }
    printf("COM%d open at %d baud\n", port, baud);
    /* A short time-out keeps the scan quick where ids are silent; the command to absent module 9
       below also has to wait it out. */
    ORVOTech_QDRV_SetTimeout(port, 50);

    count = ORVOTech_QDRV_GetNodeCount(port, maxId);
    printf("modules answering among ids 1 to %d: %d\n", maxId, count);
    for (id = 1; id <= maxId; ++id) {
        const unsigned char* version = ORVOTech_QDRV_GetFirmwareVersion(port, (unsigned char)id);
        /* An empty string means that the module gave no version, so silent ids print no line. */
        if (version[0]) printf("  module %d: firmware \"%s\"\n", id, (const char*)version);
    }

    printf("raw command to module 1: get axis parameter 4 (command 6, type 4), waiting form\n");
    result = ORVOTech_QDRV_Sync_SendCommand(port, 1, 6, 4, 0, 0, &value);
    /* The two frames are fetched right after this call, before another command on the port can
       replace them. */
    PrintFrame("sent ", ORVOTech_QDRV_GetSendPacket(port));
    PrintFrame("taken", ORVOTech_QDRV_GetRecvPacket(port));
    printf("  result %d (%s), value %d\n", result, Meaning(result), value);

    printf("raw command to module 1: set axis parameter 4 to 1000, sending form, reply taken later\n");
    /* This result speaks for the sending alone. The module's answer is collected by
       WaitAndGetReply3, which also fills in the module and command it belongs to, because the
       caller did not wait for one particular reply. */
    result = ORVOTech_QDRV_SendCommand(port, 1, 5, 4, 0, 1000);
    printf("  send result %d (%s)\n", result, Meaning(result));
    result = ORVOTech_QDRV_WaitAndGetReply3(port, &replyId, &replyCmd, &value);
    printf("  reply from module %d to command %d: result %d (%s), value %d\n", replyId, replyCmd, result,
           Meaning(result), value);

    printf("raw command to absent module 9\n");
    result = ORVOTech_QDRV_Sync_SendCommand(port, 9, 6, 1, 0, 0, &value);
    /* The value is left out here, since without a reply it would still be the one from the command
       before. */
    printf("  result %d (%s)\n", result, Meaning(result));

    /* -1 stands for all open ports, not for a port number. */
    ORVOTech_QDRV_CloseComm(-1);
    printf("closed\n");
    return 0;
}
