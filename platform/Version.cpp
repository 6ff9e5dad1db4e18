/*
 * Turns the VARNEL_VERSION macro into a function callers link against.
 */
#include "platform/Version.h"

const char* VarnelVersion() {
    return VARNEL_VERSION;
}
