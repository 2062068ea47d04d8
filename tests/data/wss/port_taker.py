# Another account's try at a local endpoint's port. Usage:
#   python3 port_taker.py PORT [ADDRESS...]
# Tries to listen on the port at each address (default ::1 and 127.0.0.1), with SO_REUSEADDR and
# SO_REUSEPORT, again every 5 ms until it is ended. It prints "bound ADDRESS" for each address it
# gets (and holds it from then on), and "refused ADDRESS ERRNO" the first time each is refused.
import socket
import sys
import time

port = int(sys.argv[1])
addresses = sys.argv[2:] or ['::1', '127.0.0.1']
held = {}
refused = set()
while True:
    for address in addresses:
        if address in held:
            continue
        family = socket.AF_INET6 if ':' in address else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            s.bind((address, port))
            s.listen()
            held[address] = s
            print('bound', address, flush=True)
        except OSError as e:
            s.close()
            if address not in refused:
                refused.add(address)
                print('refused', address, e.errno, flush=True)
    time.sleep(0.005)
