"""The servers of a test "internet": run inside its namespace, listening on every address.

    internet_servers.py HOST[,HOST...] WHO_PORT[,WHO_PORT...] UDP_PORT[,UDP_PORT...] SHA_PORT

- who ports (TCP): the first line back is the address the server sees, then every byte is echoed;
- udp ports of each host: each datagram comes back, from the address it was sent to, after a line with
  the sender's address;
- sha port (TCP): reads an 8-byte big-endian count, then that many bytes, and answers their hex SHA-256
  and a newline (a count rather than the end of the stream: the tunnel carries no half-close).

Prints the first who port once every listener is up; runs until SIGTERM.
"""

import asyncio
import hashlib
import signal
import socket
import sys


def peer_host(address):
    host = address[0]
    return host[7:] if host.startswith("::ffff:") else host


async def who(reader, writer):
    try:
        writer.write((peer_host(writer.get_extra_info("peername")) + "\n").encode())
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.write_eof()
        await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


async def sha(reader, writer):
    digest = hashlib.sha256()
    try:
        left = int.from_bytes(await reader.readexactly(8), "big")
        while left > 0:
            data = await reader.read(min(left, 65536))
            if not data:
                return
            digest.update(data)
            left -= len(data)
        writer.write((digest.hexdigest() + "\n").encode())
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        self.transport.sendto((peer_host(address) + "\n").encode() + data, address)


def udp_socket(host, port):
    # Bound to the host itself, so answers leave from the address the sender used.
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    return sock


def ports(text):
    return [int(p) for p in text.split(",")]


async def main():
    hosts = sys.argv[1].split(",")
    who_ports, udp_ports, sha_port = ports(sys.argv[2]), ports(sys.argv[3]), int(sys.argv[4])
    loop = asyncio.get_running_loop()
    servers = [await asyncio.start_server(who, port=p, backlog=4096) for p in who_ports]
    servers.append(await asyncio.start_server(sha, port=sha_port, backlog=64))
    for host in hosts:
        for port in udp_ports:
            await loop.create_datagram_endpoint(UdpEcho, sock=udp_socket(host, port))
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print(who_ports[0], flush=True)
    await stop
    for server in servers:
        server.close()


asyncio.run(main())
