#pragma once

#include <cstdlib>

// A broken promise of the reader under test: libFuzzer keeps the input that made it.
inline void require(bool condition)
{
    if (!condition)
        std::abort();
}
