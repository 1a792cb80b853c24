"""The boot loader of a simulated transceiver, seen from the device.

`BootLoader` is the `boot` hook of a `transceiver.Transceiver`: it receives every
request while the device is in boot mode (after the firmware's boot-mode command) or
that carries the boot-loader id. It erases, deciphers each 1024-byte flash block with
the loader's RC6-32/20 key, keeps the DataFlash pages, checks the flash image's CRC-32
when told to leave boot mode, and records every step for the tests.

Written from the device's side only: its own RC6 and request decoding; CRC-32 from
zlib.
"""

import hashlib
import struct
import zlib

HEADER = 18
FLASH_SIZE = 0x70000
FLASH_BLOCK = 1024
PAGE = 1056
WRITE_DATAGRAM = 1218

ERASE, WRITE_FLASH, WRITE_DATAFLASH, IS_BOOT, QUIT = 0x01, 0x02, 0x03, 0x05, 0x06
OK, REFUSED = 0, 1

# The loader's expanded RC6 key (44 words); the driver under test holds the same.
KEY = (
    0x6AFEA53E, 0x2243A215, 0x1E856210, 0xEC5511D6, 0x3E058EB9, 0xB55BCE56, 0x5DA481B1, 0x43121C63,
    0xD18612E1, 0x2DD57FC3, 0xE8C0F44C, 0xB059FFBE, 0x2E663557, 0x2BD741F2, 0xE20349EA, 0x1DA496B8,
    0x2AB89A89, 0xD3056C90, 0xDB2320BD, 0x7D7E88BD, 0xCEE1CF9C, 0xACC17C9C, 0x430392AC, 0x0B971FB9,
    0xC97E6718, 0x264C4CA1, 0xF06AAF6A, 0x420E6D9B, 0x11108A8F, 0x0BABDF35, 0x56AA3390, 0xAE521470,
    0x4AC2F300, 0x6A72DD99, 0xC736AF52, 0x508361B0, 0xE72F1C4C, 0xBD3A3392, 0x44C86195, 0x932CD296,
    0x0A56253A, 0xA37D62FE, 0x1A3D07F8, 0xB9BE6061,
)
MASK = 0xFFFFFFFF


def _rotl(x, n):
    n &= 31
    return ((x << n) | (x >> (32 - n))) & MASK if n else x


def _rotr(x, n):
    n &= 31
    return ((x >> n) | (x << (32 - n))) & MASK if n else x


def decipher_block(block, key=KEY):
    """RC6-32/20 decryption of one 16-byte block (four little-endian words)."""
    a, b, c, d = struct.unpack("<4I", block)
    c = (c - key[43]) & MASK
    a = (a - key[42]) & MASK
    for i in range(20, 0, -1):
        a, b, c, d = d, a, b, c
        u = _rotl((d * (2 * d + 1)) & MASK, 5)
        t = _rotl((b * (2 * b + 1)) & MASK, 5)
        c = _rotr((c - key[2 * i + 1]) & MASK, t) ^ u
        a = _rotr((a - key[2 * i]) & MASK, u) ^ t
    d = (d - key[1]) & MASK
    b = (b - key[0]) & MASK
    return struct.pack("<4I", a, b, c, d)


def decipher(data, key=KEY):
    return b"".join(decipher_block(data[i:i + 16], key) for i in range(0, len(data), 16))


class BootLoader:
    """Boot-loader mode of one or more simulated transceivers.

    Knobs: `silent_after_quit` (the device never comes back from the boot loader),
    `refuse` (a set of codes answered with a failure status)."""

    def __init__(self, silent_after_quit=False):
        self.silent_after_quit = silent_after_quit
        self.refuse = set()
        self.reset()

    def reset(self):
        self.flash = None          # bytearray once erased
        self.pages = {}
        self.blocks = set()        # flash offsets written since the last erase
        self.events = []           # ("erase",), ("flash", offset), ("page", n), ("quit", crc_ok), ...
        self.bad_requests = 0

    # --- figures for the tests --------------------------------------------------------
    def report(self):
        flash = bytes(self.flash) if self.flash is not None else b""
        crc_ok = len(flash) == FLASH_SIZE and zlib.crc32(flash[:-4]) & MASK == struct.unpack("<I", flash[-4:])[0]
        pages = b"".join(self.pages.get(n, b"") for n in range(len(self.pages)))
        return {
            "erased": self.flash is not None,
            "flash_blocks": len(self.blocks),  # since the last erase; a link re-send counts once
            "flash_crc_ok": bool(crc_ok),
            "flash_body_sha256": hashlib.sha256(flash[:-4]).hexdigest(),  # without the CRC
            "flash_head": flash[:64].hex(),
            "pages": len(self.pages),
            "pages_contiguous": sorted(self.pages) == list(range(len(self.pages))),
            "pages_data": pages.hex() if len(pages) <= 8192 else None,
            "pages_sha256": hashlib.sha256(pages).hexdigest(),
            "events": [list(e) for e in self.events if e[0] not in ("flash", "page")],
            "bad_requests": self.bad_requests,
        }

    def flash_image(self, size):
        """The first `size` bytes of the deciphered flash."""
        return bytes(self.flash[:size]) if self.flash is not None else b""

    # --- the hook ---------------------------------------------------------------------
    def handle(self, device, request):
        code = struct.unpack_from("<H", request, 2)[0]
        length = struct.unpack_from("<H", request, 4)[0]
        arg, status = struct.unpack_from("<II", request, 6)
        model = device.model
        if request[0] == model.device_id and code == model.codes["goToBoot"]:
            self.events.append(("goToBoot-again",))
            return self._answer(device, request, OK)  # already there
        if not device.boot_mode:
            return None  # the running firmware does not speak for its boot loader
        if request[0] != model.boot_id or status != 0:
            self.bad_requests += 1
            return None
        body = request[:HEADER + length]
        if model.revision == "A":
            check = struct.unpack_from("<I", body, 14)[0]
            zeroed = body[:14] + bytes(4) + body[HEADER:]
            if zlib.crc32(zeroed) & MASK != check:
                self.bad_requests += 1
                return None
        if code in self.refuse:
            return self._answer(device, request, REFUSED)
        payload = body[HEADER:]
        if code == ERASE:
            self.flash = bytearray(b"\xff" * FLASH_SIZE)
            self.pages = {}
            self.blocks = set()
            self.events.append(("erase",))
        elif code == WRITE_FLASH:
            if (len(request) != WRITE_DATAGRAM or length != FLASH_BLOCK or self.flash is None
                    or arg % FLASH_BLOCK or arg + FLASH_BLOCK > FLASH_SIZE):
                return self._answer(device, request, REFUSED)
            self.flash[arg:arg + FLASH_BLOCK] = decipher(payload)
            self.blocks.add(arg)
            self.events.append(("flash", arg))
        elif code == WRITE_DATAFLASH:
            if len(request) != WRITE_DATAGRAM or length != PAGE or self.flash is None:
                return self._answer(device, request, REFUSED)
            self.pages[arg] = bytes(payload)
            self.events.append(("page", arg))
        elif code == IS_BOOT:
            self.events.append(("isBoot",))
        elif code == QUIT:
            report = self.report()
            self.events.append(("quit", report["flash_crc_ok"]))
            device.boot_mode = False
            if self.silent_after_quit:
                device.add_fault("lose")
            else:
                device.firmware = model.firmware  # the new firmware runs
        else:
            return self._answer(device, request, REFUSED)
        return self._answer(device, request, OK)

    @staticmethod
    def _answer(device, request, status):
        head = {"id": request[0], "code": struct.unpack_from("<H", request, 2)[0],
                "arg": struct.unpack_from("<I", request, 6)[0]}
        return device.encode_answer(head, status)
