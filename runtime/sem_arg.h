#pragma once
// The argument union of semctl(2), which the caller must define.

#include <sys/sem.h>

namespace keycore {

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

} // namespace keycore
