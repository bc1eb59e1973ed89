// Shared by the files that define exported functions.
#pragma once

#include "OrvoMotorCmd.h"

// A null out-pointer gets a scratch value instead: nothing is ever written through it.
template <typename T>
T& OutOrScratch(T* p, T& scratch) {
    return p ? *p : scratch;
}
