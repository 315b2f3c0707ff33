#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Looks into a surface picture for the tests.

picture_probe.py texts SVG
    parses SVG as XML (strictly, as xml.etree does) and prints the root's
    width and height attributes, then the text of every <text> element, one
    per line; exits 1 with the parser's message when it is not XML.
picture_probe.py pixels PNG X Y [X Y ...]
    prints the PNG's width and height, then "R G B" of each pixel asked for.
"""
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def texts(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as error:
        print(f"not XML: {error}", file=sys.stderr)
        return 1
    if root.tag != SVG + "svg":
        print(f"root element is {root.tag}", file=sys.stderr)
        return 1
    print(root.get("width"), root.get("height"))
    for element in root.iter(SVG + "text"):
        print("".join(element.itertext()))
    return 0


def pixels(path, coordinates):
    from PIL import Image

    with Image.open(path) as image:
        rgb = image.convert("RGB")
        print(rgb.width, rgb.height)
        for x, y in zip(coordinates[0::2], coordinates[1::2]):
            print(*rgb.getpixel((int(x), int(y))))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "texts":
        return texts(argv[2])
    if len(argv) >= 3 and argv[1] == "pixels" and len(argv) % 2 == 1:
        return pixels(argv[2], argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
