// The porting layer's mutex record, for the graphics layer's own sources: the EGL front-end's
// make-current takes its lock straight on the system mutex inside.
#pragma once

#include "graphics/KD.h"
#include "zlibc/pthread.h"

struct KDThreadMutex {
    zlibc::pthread_mutex_t mutex;
    zlibc::pthread_mutexattr_t attributes;
};
