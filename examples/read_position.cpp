// A C++ host program: opens a COM port and reads one module's actual position. In C++ the
// out-parameters are references. Usage: read_position_cpp [PORT [BAUD [ID]]]
#include <OrvoMotionApi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The port is open for the lifetime of this object.
class Port {
  public:
    Port(int number, int baud) : m_number(number), m_open(ORVOTech_QDRV_OpenComm(number, baud) == 1) {}
    ~Port() {
        if (m_open) ORVOTech_QDRV_CloseComm(m_number);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool IsOpen() const { return m_open; }
    int Number() const { return m_number; }

  private:
    int m_number;
    bool m_open;
};

// The header's meaning of a result code; a module status byte without one is named by its number.
std::string Meaning(int result) {
    const char* meaning = OrvoResultMeaning(result);
    return meaning ? meaning : "module status " + std::to_string(result);
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 1;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 9600;
    const int id = argc > 3 ? std::atoi(argv[3]) : 1;
    if (id < 0 || id > 255) {
        std::fprintf(stderr, "module id %d: not 0 to 255\n", id);
        return 2;
    }

    Port com(port, baud);
    if (!com.IsOpen()) {
        std::fprintf(stderr, "COM%d did not open (on Linux set ORVO_COM%d to the device)\n", port, port);
        return 1;
    }
    ORVOTech_QDRV_SetTimeout(com.Number(), 200);

    int position = 0;
    const int result =
        ORVOTech_QDRV_Sync_GetActualPos(com.Number(), static_cast<unsigned char>(id), position);
    if (result != ORVO_SUCCESS) {
        std::fprintf(stderr, "COM%d module %d: result %d (%s)\n", port, id, result, Meaning(result).c_str());
        return 1;
    }
    std::printf("COM%d module %d: position %d\n", port, id, position);
    return 0;
}
