"""Eight threads, each with its own easy handle and the no-signal option,
doing several transfers at once over HTTP and HTTPS (the threaded_fetch
client). In the ThreadSanitizer build (make test-tsan) the same run must
end without a single report: TSAN_OPTIONS there makes any report fail the
client."""

import os
import subprocess

from harness.ports import free_tcp_port

THREADS = 8
ROUNDS = 4
SIZES = {"small": 1, "medium": 20000, "large": 300000}


def threaded_fetch(*args, timeout=240):
    client = os.path.join(os.environ["PLIX_BUILD_DIR"], "tests", "integration",
                          "clients", "threaded_fetch")
    return subprocess.run([client, *args], capture_output=True, timeout=timeout)


def test_threads_with_own_handles_transfer_side_by_side(nginx, https_nginx_factory,
                                                        tls_certs):
    https = https_nginx_factory()
    urls = []
    for server in (nginx, https):
        for name, size in SIZES.items():
            server.write_file(name, bytes(size))
            # "localhost" makes every thread resolve a name.
            urls.append(server.url(f"/{name}").replace("127.0.0.1", "localhost"))
    refused = f"http://127.0.0.1:{free_tcp_port()}/"
    done = threaded_fetch("--threads", str(THREADS), "--rounds", str(ROUNDS),
                          "--cacert", tls_certs.ca_pem, "--form", nginx.url("/form"),
                          "--refused", refused, *urls)
    err = done.stderr.decode(errors="replace")
    assert "ThreadSanitizer" not in err, err
    assert done.returncode == 0, (done.stdout.decode(), err)
    per_thread = len(urls) + 2
    bytes_per_thread = ROUNDS * 2 * sum(SIZES.values())
    assert done.stdout.decode().splitlines() == [
        f"thread {i}: {ROUNDS * per_thread} transfers, {bytes_per_thread} bytes"
        for i in range(THREADS)]
