/*
 * VARNOX: drives small digital I/O modules (5-bit input and output states)
 * on serial ports. Public C interface of the shared library.
 *
 * Up to eight modules are served at once, each in a port slot addressed by a
 * PortNumber 0..7. Every function that takes a PortNumber first tests it: 8
 * or more returns VARNOX_PORTNUMBER_OUT_OF_RANGE (the message functions
 * return "PortNumber out of range") and has no other effect.
 *
 * Each slot remembers the result of its last storing call (VARNOX_STATE);
 * the serial-level cause of a failure stays readable as the slot's
 * ErrorState (VARNOX_IO_STATE). Output parameters are written only when the
 * result is VARNOX_OK. Text results are static strings owned by the library.
 * No function takes a null pointer for an output: each refuses it, as
 * documented with the function, before anything is sent or read.
 *
 * The library is not thread-safe: calls must not overlap, not even for
 * different slots.
 *
 * On POSIX systems a port belongs to the process that opened it. A child
 * made by fork() cannot use the ports it inherits (its calls on them fail as
 * on a port that cannot be read or written), and closing them there, also
 * by the unload handling at the child's exit(), only drops the child's copy:
 * the parent's lines, exclusive use and lock file stay as they are
 * (VARNOX_CLOSE in the child frees its slot and reports ErrorState 10, the
 * lines not being the child's to reset). Trace files are flushed before
 * every fork(), and the unload handling of a child writes nothing into the
 * traces it inherited, so a child's exit neither repeats the parent's trace
 * text nor adds its own closing entries to it.
 *
 * Usable from C and C++.
 */
#ifndef VARNOX_DEVICE_VARNOX_H
#define VARNOX_DEVICE_VARNOX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VARNOX_BUILDING_LIBRARY)
#define VARNOX_API __declspec(dllexport)
#else
#define VARNOX_API __declspec(dllimport)
#endif
#else
#define VARNOX_API __attribute__((visibility("default")))
#endif

/* The version word: high byte major, low byte minor in hundredths (1.30). */
#define VARNOX_VERSION_WORD 0x011E

/*
 * Every result code with the text VARNOX_ERRORMESSAGE gives for it, as one
 * list: X(name, value, text), with S between two entries. Codes without a
 * text of their own give "Unknown error", as does every value not listed.
 * VARNOX_RESULT_CODE_LIST(X) is the same list without separators.
 */
#define VARNOX_RESULT_CODES(X, S)                                      \
    X(VARNOX_NO_DATA, 1, "No data is available")                     S \
    X(VARNOX_OK, 0, "No error")                                      S \
    X(VARNOX_PORTNUMBER_OUT_OF_RANGE, -1, "PortNumber out of range") S \
    X(VARNOX_ERROR_OPEN, -3, "Error opening the port")               S \
    X(VARNOX_ERROR_CLOSE, -4, "Error closing the port")              S \
    X(VARNOX_ERROR_PURGE, -5, "Error purging the port")              S \
    X(VARNOX_ERROR_SEND, -6, "Error sending command")                S \
    X(VARNOX_ERROR_RECEIVE, -7, "Error receiving command")           S \
    X(VARNOX_ERROR_WRONG_COMMAND, -8, "Wrong command received")      S \
    X(VARNOX_ERROR_WRONG_ARGUMENT, -9, "Wrong argument received")    S \
    X(VARNOX_ERROR_DEBUGFILE_OPEN, -400, "Unknown error")            S \
    X(VARNOX_ERROR_DEBUGFILE_CLOSE, -401, "Unknown error")
#define VARNOX_RESULT_CODE_NO_SEPARATOR
#define VARNOX_RESULT_CODE_LIST(X) VARNOX_RESULT_CODES(X, VARNOX_RESULT_CODE_NO_SEPARATOR)

/* No comma after the last enumerator: C89 compilers warn about one. */
#define VARNOX_RESULT_CODE_ENUMERATOR(name, value, text) name = (value)
#define VARNOX_RESULT_CODE_COMMA ,
enum VARNOX_ResultCode {
    VARNOX_RESULT_CODES(VARNOX_RESULT_CODE_ENUMERATOR, VARNOX_RESULT_CODE_COMMA)
};
#undef VARNOX_RESULT_CODE_COMMA
#undef VARNOX_RESULT_CODE_ENUMERATOR

#ifdef __cplusplus
extern "C" {
#endif

/* Always VARNOX_VERSION_WORD. Touches nothing. */
VARNOX_API uint16_t VARNOX_VERSION(void);

/*
 * Opens the serial device COMn (ComNumber n) in the slot: 9600 baud, 8 data
 * bits, even parity, one stop bit, no flow control, DTR raised, RTS lowered.
 * The device is held for exclusive use. On Linux, COMn is
 * $VARNOX_DEVICE_DIR/COMn when that variable is set (ignored by set-user-ID
 * and set-group-ID programs), else /dev/ttyS<n-1>. Only a character device
 * is opened, and none that this process already holds (in any slot) or that
 * another live process has locked (a UUCP lock file LCK..<name> in
 * /run/lock): those are refused before the device is opened, so its lines
 * are not touched. The library takes such a lock file itself while it holds
 * the device (none when the directory is missing or not writable).
 * Returns VARNOX_OK, -1 or VARNOX_ERROR_OPEN (VARNOX_IO_STATE tells the
 * stage: 2 already open or cannot open, 3..6 or 10 configuration; from 3 on
 * the device stays held until VARNOX_CLOSE). Stored.
 */
VARNOX_API int32_t VARNOX_OPEN(uint16_t ComNumber, uint16_t PortNumber);

/*
 * Lowers RTS and DTR and releases the device. Returns VARNOX_OK, -1 or
 * VARNOX_ERROR_CLOSE (ErrorState 1: not open; 10: lines not reset; 0: the
 * system refused to release the device). Whenever a device was open it is
 * released and the slot is free afterwards, failure or not: no device can
 * become impossible to close. Stored.
 */
VARNOX_API int32_t VARNOX_CLOSE(uint16_t PortNumber);

/* Discards pending input and output. VARNOX_OK, -1 or VARNOX_ERROR_PURGE. Stored. */
VARNOX_API int32_t VARNOX_PURGE(uint16_t PortNumber);

/* The slot's stored result code, or -1. Stores nothing. */
VARNOX_API int32_t VARNOX_STATE(uint16_t PortNumber);

/* The text of the slot's stored result code. Stores nothing. */
VARNOX_API const char* VARNOX_ERRORMESSAGE(uint16_t PortNumber);

/* The slot's serial ErrorState (0..11), or -1. Stores nothing. */
VARNOX_API int32_t VARNOX_IO_STATE(uint16_t PortNumber);

/* The text of the slot's serial ErrorState. Stores nothing. */
VARNOX_API const char* VARNOX_IO_ERRORMESSAGE(uint16_t PortNumber);

/*
 * Starts a trace of the slot into FileName (appended, created when missing).
 * A trace already open for the slot is closed first with its closing entry.
 * Returns VARNOX_OK, -1, VARNOX_ERROR_DEBUGFILE_OPEN (the file cannot be
 * opened) or VARNOX_ERROR_DEBUGFILE_CLOSE (closing the previous trace
 * failed; the new file is not opened). Stored. A null or empty FileName is a
 * file that cannot be opened: VARNOX_ERROR_DEBUGFILE_OPEN, after the previous
 * trace has been closed as for any other name. On POSIX systems only a
 * regular file or a character device (such as /dev/null) is taken; anything
 * else, a FIFO say, gives VARNOX_ERROR_DEBUGFILE_OPEN without being opened,
 * and the file is not inherited by programs the process executes.
 */
VARNOX_API int32_t VARNOX_OPENDEBUGFILE(const char* FileName, uint16_t PortNumber);

/*
 * Ends the slot's trace with its closing entry and closes the file. Returns
 * VARNOX_OK, -1 or VARNOX_ERROR_DEBUGFILE_CLOSE. Stores VARNOX_OK only when
 * the slot had no trace; after closing a trace it stores nothing.
 */
VARNOX_API int32_t VARNOX_CLOSEDEBUGFILE(uint16_t PortNumber);

/*
 * Module functions. Each sends a command frame to the slot's module and,
 * for queries, reads and checks the reply. Results: VARNOX_OK, -1,
 * VARNOX_ERROR_SEND (the command could not be sent), VARNOX_ERROR_RECEIVE
 * (no reply letter within 200 ms, or the read failed), VARNOX_ERROR_WRONG_COMMAND
 * (another reply letter; that reply is consumed), VARNOX_ERROR_WRONG_ARGUMENT
 * (the reply holds no hexadecimal number, or one out of range or too wide for
 * the value). All are stored. Bytes the module sends beyond a reply start the
 * next reply read on the slot. A reply the device loses in its middle (a
 * hang-up) gives VARNOX_ERROR_RECEIVE, never a value made of its first part.
 * Numbers are read as sscanf's "%hX" (16-bit values) or "%X" (32-bit) reads
 * them: white space, an optional sign, an optional 0x prefix, hexadecimal
 * digits; a minus sign negates in the value's unsigned type ('V' "-1" gives
 * 0xFFFF, 'N' "-1" 0xFFFFFFFF, 'I' "-1" is out of range).
 *
 * A null output pointer gives VARNOX_ERROR_WRONG_ARGUMENT, stored, before
 * anything is sent or read; the reply or report waiting stays for the next
 * call.
 */

/*
 * Input state 0..31 ('i', reply 'I' + 2 hex digits). A null InputState gives
 * VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_GETINPUT(uint16_t* InputState, uint16_t PortNumber);

/*
 * Output state 0..31 ('O', reply 'O' + 2 hex digits). A null OutputState
 * gives VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_GETOUTPUT(uint16_t* OutputState, uint16_t PortNumber);

/*
 * Sets the output state ('O' + two hex digits); no reply is read. A state of
 * 32 or more gives VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_SETOUTPUT(uint16_t OutputState, uint16_t PortNumber);

/*
 * Switches on automatic input ('I'): the module then reports every change of
 * its inputs on its own. No reply is read; collect reports with
 * VARNOX_CHECKINPUT. VARNOX_OK, -1 or VARNOX_ERROR_SEND.
 */
VARNOX_API int32_t VARNOX_AUTOINPUT(uint16_t PortNumber);

/*
 * Collects one input report. Never waits when nothing has arrived: then
 * VARNOX_NO_DATA. A port that cannot be read (not open, or the device gone:
 * an adapter pulled out) gives VARNOX_ERROR_RECEIVE, never VARNOX_NO_DATA.
 * VARNOX_OK with the reported state, or -1, VARNOX_ERROR_RECEIVE, VARNOX_ERROR_WRONG_COMMAND,
 * VARNOX_ERROR_WRONG_ARGUMENT, each traced. Stored. The report is read as
 * "%X" reads it, so 'I' "-1" is 0xFFFFFFFF, out of range (traced as
 * "ReadCommand: Wrong argument received: FFFFFFFF"). A null InputState gives
 * VARNOX_ERROR_WRONG_ARGUMENT, not traced, before the port is looked at: a
 * waiting report stays for the next call.
 */
VARNOX_API int32_t VARNOX_CHECKINPUT(uint16_t* InputState, uint16_t PortNumber);

/*
 * Firmware version word ('V', reply 'V' + 4 hex digits). A null Version gives
 * VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_FW_VER(uint16_t* Version, uint16_t PortNumber);

/*
 * Firmware date ('D'): up to 12 characters as the module sends them (a
 * closing CR included) and a zero. Date needs at least 13 bytes. A reply
 * without text gives VARNOX_OK and an empty text. A null Date gives
 * VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_FW_DATE(char* Date, uint16_t PortNumber);

/*
 * Product identification ('P'): up to 256 characters and a zero; ProductId
 * needs at least 257 bytes. Unless the module sends exactly 256 characters
 * the call ends 100 ms after the last one. A null ProductId gives
 * VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_PROD_ID(char* ProductId, uint16_t PortNumber);

/*
 * Product number ('N', reply 'N' + 8 hex digits). A null ProductNumber gives
 * VARNOX_ERROR_WRONG_ARGUMENT and sends nothing.
 */
VARNOX_API int32_t VARNOX_PROD_NO(uint32_t* ProductNumber, uint16_t PortNumber);

/*
 * The value functions return the state itself and leave the result code in
 * VARNOX_STATE. When the call failed (or, for VARNOX_RETINPUTDATA, no report
 * was waiting) they return VARNOX_NO_VALUE, which no module state can take.
 */
#define VARNOX_NO_VALUE 0xFFFFu
VARNOX_API uint16_t VARNOX_RETINPUT(uint16_t PortNumber);     /* VARNOX_GETINPUT */
VARNOX_API uint16_t VARNOX_RETINPUTDATA(uint16_t PortNumber); /* VARNOX_CHECKINPUT */
VARNOX_API uint16_t VARNOX_RETOUTPUT(uint16_t PortNumber);    /* VARNOX_GETOUTPUT */

#ifdef __cplusplus
}
#endif

#endif
