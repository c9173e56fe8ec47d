/*
 * Opens COMn in slot 0 and reports how that went, for the test that runs it
 * as a set-user-ID program started by an unprivileged user: such a program
 * must not take the device directory from the user's environment.
 *
 * Usage: SetuidOpen COMNUMBER
 * Prints "euid E ruid R open CODE io STATE".
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "device/VARNOX.h"

int main(int argc, char** argv) {
    int32_t code;
    if (argc < 2) return 1;
    code = VARNOX_OPEN((uint16_t)atoi(argv[1]), 0);
    printf("euid %d ruid %d open %d io %d\n", (int)geteuid(), (int)getuid(), (int)code,
           (int)VARNOX_IO_STATE(0));
    fflush(stdout);
    VARNOX_CLOSE(0);
    return 0;
}
