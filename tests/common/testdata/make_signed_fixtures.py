#!/usr/bin/env python3
"""Writes the signed-image fixtures beside this script, independently of the C++ packer:

  signed_image.bin         a minimal PE32+ image whose certificate table holds one
                           WIN_CERTIFICATE with a stand-in DER signature (its dwLength is not a
                           multiple of 8, so the table ends in padding)
  signed_image.golden      that image packed with packed_installer.json: the block and trailer
                           inside the table, dwLength and the security directory's size grown,
                           the PE checksum computed again

Run it again only when the format changes; the outputs are checked in."""
import hashlib
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))

OPTIONAL_SIZE = 112 + 16 * 8  # PE32+ with 16 data directories
PE_AT = 0x40
CHECKSUM_AT = PE_AT + 24 + 64
SECURITY_AT = PE_AT + 24 + 112 + 4 * 8


def with_checksum(image, length):
    image = bytearray(image)
    image[CHECKSUM_AT:CHECKSUM_AT + 4] = b"\0\0\0\0"
    padded = image + (b"\0" if len(image) % 2 else b"")
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    image[CHECKSUM_AT:CHECKSUM_AT + 4] = struct.pack("<I", total + length)
    return bytes(image)


dos = bytearray(PE_AT)
dos[0:2] = b"MZ"
dos[0x3C:0x40] = struct.pack("<I", PE_AT)
coff = struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, OPTIONAL_SIZE, 0x22)
optional = bytearray(OPTIONAL_SIZE)
optional[0:2] = struct.pack("<H", 0x20B)
optional[108:112] = struct.pack("<I", 16)
code = b"PE fixture image: stands for the installer's code and resources\n"
head = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + code
head += b"\0" * (-len(head) % 8)

der_body = bytes(range(256)) + b"stand-in PKCS#7 SignedData" + b"\xAA" * 19
der = b"\x30\x82" + struct.pack(">H", len(der_body)) + der_body
entry_length = 8 + len(der)
assert entry_length % 8 != 0
entry = struct.pack("<IHH", entry_length, 0x0200, 0x0002) + der
entry += b"\0" * (-len(entry) % 8)

image = bytearray(head + entry)
image[SECURITY_AT:SECURITY_AT + 8] = struct.pack("<II", len(head), len(entry))
image = with_checksum(image, len(image))

config = open(os.path.join(here, "packed_installer.json"), "rb").read().rstrip()
block = config + b"\0" * (8 - len(config) % 8)
trailer = (b"\xF4\x0E" + struct.pack("<I", len(block)) +
           hashlib.md5(block).hexdigest().upper().encode() + b"\0\x01")
packed = bytearray(image + block + trailer)
packed[len(head):len(head) + 4] = struct.pack("<I", len(entry) + len(block) + len(trailer))
packed[SECURITY_AT + 4:SECURITY_AT + 8] = struct.pack("<I", len(entry) + len(block) + len(trailer))
packed = with_checksum(packed, len(packed))

open(os.path.join(here, "signed_image.bin"), "wb").write(image)
open(os.path.join(here, "signed_image.golden"), "wb").write(packed)
