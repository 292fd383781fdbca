"""The package reports the project's one version, the one in orvanta.h."""

import pathlib
import re

import orvanta

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "orvanta.h"


def header_version():
    text = HEADER.read_text()
    parts = [re.search(rf"^#define ORVANTA_VERSION_{part} (\d+)$", text, re.M).group(1)
             for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def test_version_is_the_headers():
    assert orvanta.__version__ == header_version()
