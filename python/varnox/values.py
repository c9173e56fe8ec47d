"""Numbers as the test program's output-state prompt takes them."""
from __future__ import annotations

import re

_FORMS = (
    (re.compile(r"^(?:0[xX])?([0-9A-Fa-f]+)h$"), 16),
    (re.compile(r"^([01]+)b$"), 2),
    (re.compile(r"^([0-9]+)$"), 10),
)


def parse_state(text: str) -> int:
    """17, 11h or 10001b (decimal, hexadecimal with a trailing h, binary
    with a trailing b) as a state 0..31."""
    for pattern, base in _FORMS:
        match = pattern.match(text)
        if match:
            value = int(match.group(1), base)
            if value > 31:
                raise ValueError("%s is %d, out of range: a state is 0..31" % (text, value))
            return value
    raise ValueError("%r is no number: write it as 17, 11h or 10001b" % text)
