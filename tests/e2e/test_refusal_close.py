"""A request refused before its input was read still gets its page: the
server ends its sending side, takes and drops the client's unread bytes for a
bounded time, and only then closes, so no reset destroys the page."""

import socket
import threading
import time
import unittest

from harness import Site, header, split_response


def read_to_end(sock, timeout=20):
    """(bytes, how): how is "eof" for an orderly end, "reset" for a reset,
    "open" when the connection is still open after `timeout`."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "open"
        sock.settimeout(left)
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            return data, "open"
        except ConnectionResetError:
            return data, "reset"
        if not piece:
            return data, "eof"
        data += piece


def send_in_background(sock, data):
    """Sends `data` on a thread (the server may stop reading part-way); the
    thread, to be joined."""
    def run():
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=run)
    t.start()
    return t


REFUSALS = [
    ("400 for a 100 KB request line", b"GET /" + b"a" * 100000 + b" HTTP/1.0\r\n\r\n",
     b"<H1>400 Bad Request</H1>"),
    ("413 with the body on its way",
     b"POST /x HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n" + b"b" * (512 << 10),
     b"<H1>413 Bad Request</H1>"),
    ("501 with a body", b"PUT /x HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + b"c" * 300000,
     b"<H1>501 Not Implemented</H1>"),
]


# The error-log line of the 413 page for a body over the single-request limit.
LARGE_POST = r"^127\.0\.0\.1 - Large POST \(>33554432 bytes\) disallowed$"


class RefusedRequestKeepsItsPage(unittest.TestCase):
    def test_page_arrives_whole_and_the_connection_ends_in_order(self):
        with Site().expect_error(LARGE_POST) as site:
            site.start()
            for name, raw, marker in REFUSALS:
                with self.subTest(name), site.connect() as s:
                    # Everything is sent (or refused by a reset) before the
                    # client starts reading, as a client busy sending would.
                    send_in_background(s, raw).join(20)
                    data, how = read_to_end(s)
                    self.assertEqual(how, "eof", "the page's connection ended by %s" % how)
                    _, lines, body = split_response(data)
                    self.assertEqual(int(header(lines, "Content-Length")), len(body))
                    self.assertIn(marker, body)

    def test_draining_is_bounded(self):
        # A client that goes on sending after the page has its connection
        # ended all the same.
        head = b"POST /x HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n"
        with Site().expect_error(LARGE_POST) as site:
            site.start()
            with site.connect() as s:
                stop = threading.Event()

                def flood():
                    try:
                        s.sendall(head)
                        while not stop.is_set():
                            s.sendall(b"d" * 65536)
                    except OSError:
                        pass
                t = threading.Thread(target=flood)
                t.start()
                try:
                    data, how = read_to_end(s, 30)
                finally:
                    stop.set()
                    t.join(30)
                self.assertNotEqual(how, "open", "still open after 30 s of an endless body")
                self.assertIn(b"<H1>413 Bad Request</H1>", data)


if __name__ == "__main__":
    unittest.main()
