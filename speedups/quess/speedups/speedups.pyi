# Types of the quess.speedups.speedups extension module, for editors and type
# checkers.

class OPENSSLError(Exception):
    """An OpenSSL failure: the code and the text of the oldest error queued."""

    args: tuple[int, bytes]
    def __init__(self, code: int, message: bytes) -> None: ...

class CRL:
    """One DER-encoded certificate revocation list, parsed at construction.

    Raises OPENSSLError when the bytes are not a CRL.
    """

    def __init__(self, data: bytes | bytearray) -> None: ...
    def get_revoked_num(self) -> int:
        """The number of revoked entries; -1 when the list is absent."""
    def build_revoked_dict(self) -> dict[bytes, bytes]:
        """Each revoked serial number (big-endian magnitude, b'' for zero) to the DER of its entry."""
