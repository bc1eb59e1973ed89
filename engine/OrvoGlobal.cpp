#include "OrvoMotorCmd.h"

// The library's one engine: built while the library loads, before any export can run; its
// destructor closes every port still open when the library is unloaded or the process ends.
orvo::COrvoMotorCmd g_Cmd;
