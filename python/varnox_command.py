"""The varnox console script: the command, or one line when the library
cannot be loaded (importing the package loads it)."""
import sys


def main() -> int:
    try:
        from varnox.cli import main as run
    except ImportError as error:
        text = str(error)
        print(text if text.startswith("varnox:") else "varnox: %s" % text, file=sys.stderr)
        return 1
    return run()


if __name__ == "__main__":
    sys.exit(main())
