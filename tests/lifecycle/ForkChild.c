/*
 * A C application of the shared library that forks a child which ends with
 * exit(), so the library's unload handling runs in the child too. It traces
 * slot 0 into TRACE, opens COMn there and forks while trace text is still
 * buffered; the child exits at once. The parent then reports what the child
 * left behind and ends normally itself.
 *
 * Usage: ForkChild TRACE COMNUMBER LOCKFILE
 * Prints "lock kept" or "lock gone" (LOCKFILE after the child's exit) and
 * "purge N" (VARNOX_PURGE on the parent's port afterwards).
 * Exit status: 0, or the number of the step that failed.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/VARNOX.h"

int main(int argc, char** argv) {
    uint16_t com;
    pid_t child;
    int status = 0;
    if (argc < 4) return 1;
    com = (uint16_t)atoi(argv[2]);
    if (VARNOX_OPENDEBUGFILE(argv[1], 0) != VARNOX_OK) return 2;
    if (VARNOX_OPEN(com, 0) != VARNOX_OK) return 3;
    child = fork();
    if (child < 0) return 4;
    if (child == 0) exit(0); /* the unload handling runs here */
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 5;
    }
    printf("lock %s\n", access(argv[3], F_OK) == 0 ? "kept" : "gone");
    printf("purge %d\n", (int)VARNOX_PURGE(0));
    fflush(stdout);
    return 0;
}
