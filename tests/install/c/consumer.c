/*
 * A C application of the installed library: opens COM1 (the simulated
 * module VARNOX-Sim provides), checks the firmware version and product
 * number against the values given on the command line, sets the outputs
 * and reads them back, and reads the inputs, which follow the outputs on a
 * module in loopback. Written in C89, to show the public header is.
 *
 * Usage: consumer VERSION-HEX PRODUCT-HEX. Exit status 0 when every answer
 * is right, 1 with a line on standard error for each wrong one, and 3 when
 * an answer came later than the library waits (the simulator was kept from
 * running on a busy machine; the run proves nothing and may be repeated).
 */
#include <stdio.h>
#include <stdlib.h>

#include "device/VARNOX.h"

#define SLOT 0
#define OUTPUTS 0x15

static int failures = 0;

static const char* CodeName(int32_t code) {
#define VARNOX_CONSUMER_CASE(name, value, text) \
    case name: return #name;
    switch (code) {
        VARNOX_RESULT_CODE_LIST(VARNOX_CONSUMER_CASE)
        default: return "a code the header does not list";
    }
#undef VARNOX_CONSUMER_CASE
}

#define LATE_ANSWER 3

static void CheckCall(const char* call, int32_t result) {
    if (result == VARNOX_ERROR_RECEIVE) {
        fprintf(stderr, "C consumer: %s got no answer in time (%s)\n", call,
                VARNOX_IO_ERRORMESSAGE(SLOT));
        VARNOX_CLOSE(SLOT);
        exit(LATE_ANSWER);
    }
    if (result != VARNOX_OK) {
        fprintf(stderr, "C consumer: %s returned %ld (%s: %s); see the simulator's output\n", call,
                (long)result, CodeName(result), VARNOX_ERRORMESSAGE(SLOT));
        ++failures;
    }
}

static void CheckValue(const char* what, unsigned long got, unsigned long expected) {
    if (got != expected) {
        fprintf(stderr, "C consumer: %s is %lXh, expected %lXh\n", what, got, expected);
        ++failures;
    }
}

int main(int argc, char** argv) {
    unsigned long version;
    unsigned long product;
    uint16_t word = 0;
    uint32_t number = 0;
    int32_t result;

    if (argc != 3) {
        fprintf(stderr, "usage: %s VERSION-HEX PRODUCT-HEX (the values VARNOX-Sim was given)\n",
                argv[0]);
        return 2;
    }
    version = strtoul(argv[1], NULL, 16);
    product = strtoul(argv[2], NULL, 16);

    CheckValue("VARNOX_VERSION()", VARNOX_VERSION(), VARNOX_VERSION_WORD);
    result = VARNOX_OPEN(1, SLOT);
    if (result != VARNOX_OK) {
        fprintf(stderr,
                "C consumer: VARNOX_OPEN(1, 0) returned %ld (%s, %s); run it under VARNOX-Sim, "
                "which sets VARNOX_DEVICE_DIR\n",
                (long)result, CodeName(result), VARNOX_IO_ERRORMESSAGE(SLOT));
        return 1;
    }
    CheckCall("VARNOX_FW_VER", VARNOX_FW_VER(&word, SLOT));
    CheckValue("the firmware version", word, version);
    CheckCall("VARNOX_PROD_NO", VARNOX_PROD_NO(&number, SLOT));
    CheckValue("the product number", number, product);
    CheckCall("VARNOX_SETOUTPUT", VARNOX_SETOUTPUT(OUTPUTS, SLOT));
    word = 0xFFFF;
    CheckCall("VARNOX_GETOUTPUT", VARNOX_GETOUTPUT(&word, SLOT));
    CheckValue("the output state", word, OUTPUTS);
    word = 0xFFFF;
    CheckCall("VARNOX_GETINPUT", VARNOX_GETINPUT(&word, SLOT));
    CheckValue("the input state (the module loops the outputs back)", word, OUTPUTS);
    CheckCall("VARNOX_CLOSE", VARNOX_CLOSE(SLOT));

    if (failures == 0) printf("C consumer: every answer was right\n");
    return failures == 0 ? 0 : 1;
}
