"""A static web server for the kit test's pages, with the two things
python -m http.server lacks: a Content-Security-Policy header on every
answer (--csp), and https (--cert, --key).

    python3 serve.py ADDRESS PORT FOLDER [--csp POLICY] [--cert FILE --key FILE]
"""
import argparse
import functools
import http.server
import ssl

ap = argparse.ArgumentParser()
ap.add_argument("address")
ap.add_argument("port", type=int)
ap.add_argument("folder")
ap.add_argument("--csp")
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()


class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if args.csp:
            self.send_header("Content-Security-Policy", args.csp)
        super().end_headers()


server = http.server.ThreadingHTTPServer((args.address, args.port),
                                         functools.partial(Handler, directory=args.folder))
if args.cert:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
