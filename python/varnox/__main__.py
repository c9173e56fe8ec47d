"""python3 -m varnox: the varnox command."""
import sys

from .cli import main

sys.exit(main())
