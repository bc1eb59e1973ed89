// A C# host over P/Invoke: opens a COM port, reads one module's version, position and whole status.
// Usage: ReadStatus [PORT [BAUD [ID]]]
//   Windows: csc ReadStatus.cs (x86 for the win32 DLL, x64 for win64: the bitness must match),
//            OrvoMotionApi.dll beside ReadStatus.exe
//   Linux:   mcs ReadStatus.cs && LD_LIBRARY_PATH=<prefix>/lib mono ReadStatus.exe 3 115200 1
using System;
using System.Runtime.InteropServices;

static class OrvoMotionApi {
    // Every export is cdecl; out-parameters are int pointers (ref int), module ids one byte.
    const string Library = "OrvoMotionApi";

    [StructLayout(LayoutKind.Sequential)]
    public struct MotorStatus {  // tagMotorStatus: fifteen 32-bit fields, 60 bytes, in this order
        public int DigitalInput0, DigitalInput1, DigitalInput2, PositionReached, Moving, DigitalOutput2;
        public int ActualPos, ActualSpeed, ServoStatus, HomeSwitchStatus, RightLimitStatus, LeftLimitStatus;
        public int ActualCurrent, ActualLoad, DigitalOutput2Again;
    }

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int ORVOTech_QDRV_OpenComm(int nPortNum, int dwBaudRate);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void ORVOTech_QDRV_CloseComm(int nPortNum);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void ORVOTech_QDRV_SetTimeout(int nPortNum, int dwWaitTime);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr ORVOTech_QDRV_GetFirmwareVersion(int nPortNum, byte nModuleId);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int ORVOTech_QDRV_Sync_GetActualPos(int nPortNum, byte nModuleId, ref int nRetValue);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int ORVOTech_QDRV_GetAllStatus(int nPortNum, byte nModuleId, ref MotorStatus moStatus);
}

static class ReadStatus {
    static int Main(string[] args) {
        int port = args.Length > 0 ? int.Parse(args[0]) : 1;
        int baud = args.Length > 1 ? int.Parse(args[1]) : 9600;
        byte id = args.Length > 2 ? byte.Parse(args[2]) : (byte)1;
        if (Marshal.SizeOf(typeof(OrvoMotionApi.MotorStatus)) != 60) {
            Console.Error.WriteLine("MotorStatus is not 60 bytes");
            return 2;
        }
        if (OrvoMotionApi.ORVOTech_QDRV_OpenComm(port, baud) != 1) {
            Console.Error.WriteLine("COM{0} did not open (on Linux set ORVO_COM{0} to the device)", port);
            return 1;
        }
        try {
            OrvoMotionApi.ORVOTech_QDRV_SetTimeout(port, 200);
            // The library's buffer, valid until the next call on this port: copied out at once.
            string version = Marshal.PtrToStringAnsi(OrvoMotionApi.ORVOTech_QDRV_GetFirmwareVersion(port, id));
            int position = 0;
            int result = OrvoMotionApi.ORVOTech_QDRV_Sync_GetActualPos(port, id, ref position);
            if (result != 100) {
                Console.Error.WriteLine("COM{0} module {1}: result {2}", port, id, result);
                return 1;
            }
            var status = new OrvoMotionApi.MotorStatus();
            result = OrvoMotionApi.ORVOTech_QDRV_GetAllStatus(port, id, ref status);
            if (result != 100) {
                Console.Error.WriteLine("COM{0} module {1}: status: result {2}", port, id, result);
                return 1;
            }
            Console.WriteLine("COM{0} module {1}: version {2}", port, id, version);
            Console.WriteLine("COM{0} module {1}: position {2}", port, id, position);
            Console.WriteLine("COM{0} module {1}: status position {2} speed {3} moving {4}", port, id,
                              status.ActualPos, status.ActualSpeed, status.Moving);
            return 0;
        } finally {
            OrvoMotionApi.ORVOTech_QDRV_CloseComm(port);
        }
    }
}
