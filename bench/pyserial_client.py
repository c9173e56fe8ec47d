"""pySerial as a benchmark client of varnox_bench, in a process of its own.

    python3 -I pyserial_client.py DEVICE

Opens DEVICE at 9600 baud, 8 data bits, even parity, one stop bit, writes
"ready VERSION" and takes requests on standard input, one a line:

    run trip N     N round trips (write b"i\\r", read the 4-byte reply), each
                   timed with perf_counter_ns(); answers "ok CPU T1 ... TN",
                   CPU being process_time_ns() over them
    count trip N   the same untimed; answers "ok CPU"
    quit           closes the port and ends

Any problem is answered with one line "fail WHAT HAPPENED" and the client
ends.
"""
import sys
import time


def main():
    try:
        import serial
    except ImportError as error:
        print("fail cannot import pySerial (%s); install python3-serial" % error, flush=True)
        return 1
    try:
        port = serial.Serial(sys.argv[1], baudrate=9600, bytesize=serial.EIGHTBITS,
                             parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_ONE,
                             timeout=2.0)
    except (serial.SerialException, OSError, ValueError) as error:
        print("fail pySerial cannot open %s: %s" % (sys.argv[1], error), flush=True)
        return 1
    print("ready", serial.__version__, flush=True)

    clock = time.perf_counter_ns
    cpu = time.process_time_ns
    write = port.write
    read = port.read
    for line in sys.stdin:
        words = line.split()
        if len(words) != 3 or words[1] != "trip":
            break
        timed = words[0] == "run"
        count = int(words[2])
        times = [0] * count
        cpu_before = cpu()
        for i in range(count):
            start = clock() if timed else 0
            write(b"i\r")
            reply = read(4)
            if timed:
                times[i] = clock() - start
            if len(reply) != 4 or reply[:1] != b"I":
                print("fail pySerial got %r instead of an input report" % reply, flush=True)
                return 1
        spent = cpu() - cpu_before
        if timed:
            print("ok", spent, " ".join(str(t) for t in times), flush=True)
        else:
            print("ok", spent, flush=True)
    port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
