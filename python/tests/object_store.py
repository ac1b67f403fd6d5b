"""Servers that the tests start for sets on object storage: an S3 API server in
a process of its own (moto's standalone server) and a plain HTTP server that
honours Range requests, both on 127.0.0.1 and counting the requests they get.

conftest.py makes ``s3_server`` and ``http_server`` fixtures of every test
module (references, clusters, ...); the constants and classes are imported
from here (``from object_store import S3_SECRET``).

``s3_server`` gives an :class:`S3Server` with a fresh bucket per test
(``server.bucket``), ``server.options`` (the storage_options of s3fs),
``server.put(local, key)`` and ``server.requests()`` (the requests its log
shows since ``server.mark()``). ``http_server`` gives a :class:`RangeServer`
serving a folder, with faults to switch on.
"""
from __future__ import annotations

import http.server
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Optional

import pytest

S3_KEY = "pynexolt-test-key"
S3_SECRET = "pynexolt-s3cr3t-do-not-show"
_buckets = itertools.count()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_cloud_packages() -> Optional[str]:
    """Why the servers or the client cannot run here (None when they can)."""
    import importlib.util

    for module, what in (("fsspec", "fsspec"), ("s3fs", "s3fs"), ("moto", "moto[server]"), ("flask", "moto[server]"),
                         ("aiohttp", "aiohttp")):
        if importlib.util.find_spec(module) is None:
            return f"{what} is not installed (pip install -r requirements-dev.txt)"
    return None


_LOG_LINE = re.compile(r'"(GET|HEAD|PUT|POST|DELETE) (\S+) HTTP/[\d.]+" (\d+)')


class S3Server:
    """moto's S3 server in its own process; its log counts the requests."""

    def __init__(self, folder: Path) -> None:
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.log = folder / f"moto-{self.port}.log"
        self.proc: Optional[subprocess.Popen[bytes]] = None
        self._mark = 0
        self.bucket = ""

    @property
    def options(self) -> dict[str, Any]:
        """storage_options of s3fs for this server (fresh connections, no listing cache)."""
        return {"key": S3_KEY, "secret": S3_SECRET, "endpoint_url": self.endpoint,
                "client_kwargs": {"region_name": "us-east-1"}, "use_listings_cache": False,
                "config_kwargs": {"retries": {"max_attempts": 1}, "connect_timeout": 2, "read_timeout": 20},
                "skip_instance_cache": True}

    def start(self) -> None:
        env = dict(os.environ, AWS_ACCESS_KEY_ID=S3_KEY, AWS_SECRET_ACCESS_KEY=S3_SECRET)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                                          str(self.port)], stdout=log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"the S3 server ended at start: {self.log.read_text()[-2000:]}") from None
                time.sleep(0.1)
        raise RuntimeError("the S3 server did not start within 30 s")

    def stop(self) -> None:
        """Ends the server process (its objects are lost)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def fs(self) -> Any:
        import s3fs

        return s3fs.S3FileSystem(**self.options)

    def new_bucket(self) -> str:
        import boto3

        self.bucket = f"runs-{os.getpid()}-{next(_buckets)}"
        boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id=S3_KEY, aws_secret_access_key=S3_SECRET,
                     region_name="us-east-1").create_bucket(Bucket=self.bucket)
        return self.bucket

    def url(self, key: str) -> str:
        return f"s3://{self.bucket}/{key}"

    def put(self, local: str | os.PathLike[str], key: str) -> str:
        """Uploads a file (or a folder: a Zarr store) and returns its URL."""
        fs = self.fs()
        fs.put(str(local), f"{self.bucket}/{key}", recursive=os.path.isdir(local))
        return self.url(key)

    def mark(self) -> None:
        """Counts requests from now on."""
        self._mark = len(self._lines())

    def _lines(self) -> list[tuple[str, str, int]]:
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)  # the log's colours
        return [(m[1], m[2], int(m[3])) for m in _LOG_LINE.finditer(text)]

    def requests(self, settle: float = 0.2) -> list[tuple[str, str, int]]:
        """(method, path, status) of the requests since mark(), in order."""
        time.sleep(settle)  # the log line follows the answer
        return self._lines()[self._mark:]


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    server: RangeServer  # type: ignore[assignment]
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:  # the counts are kept, not printed
        pass

    def _file(self) -> Optional[Path]:
        from urllib.parse import unquote

        path = self.server.root / unquote(self.path.lstrip("/").split("?")[0])
        return path if path.is_file() else None

    def _refuse(self, size: int) -> None:
        self.send_response(416)
        self.send_header("Content-Range", f"bytes */{size}")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self) -> None:
        self._answer(body=False)

    def do_GET(self) -> None:
        self._answer(body=True)

    def _answer(self, body: bool) -> None:
        srv = self.server
        with srv.lock:
            srv.in_flight += 1
            srv.most_in_flight = max(srv.most_in_flight, srv.in_flight)
        try:
            if srv.delay:
                time.sleep(srv.delay)
            self._serve(body)
        finally:
            with srv.lock:
                srv.in_flight -= 1

    def _serve(self, body: bool) -> None:
        srv = self.server
        rng = self.headers.get("Range")
        with srv.lock:
            srv.log.append((self.command, self.path, rng))
        f = self._file()
        if f is None:
            self.send_error(404)
            return
        st = f.stat()
        size = st.st_size
        etag = f'"{st.st_size}-{st.st_mtime_ns}"'
        if rng and body and srv.ranges == "refuse":
            self._refuse(size)
            return
        status, a, b = 200, 0, size  # the bytes [a, b) of the file
        if rng and srv.ranges == "honour":
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if m:
                a = int(m[1])
                b = min(int(m[2]) + 1, size) if m[2] else size
                if a >= size:
                    self._refuse(size)
                    return
                status = 206
        with open(f, "rb") as fh:  # only the bytes asked for: a server of large files reads no more
            fh.seek(a)
            part = fh.read(b - a) if body else b""
        self.send_response(status)
        self.send_header("Content-Length", str(b - a))
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes" if srv.ranges == "honour" else "none")
        if status == 206:
            self.send_header("Content-Range", f"bytes {a}-{b - 1}/{size}")
        self.end_headers()
        if not body:
            return
        if srv.cut_after is not None and srv.ranges == "honour" and rng and len(part) > srv.cut_after:
            self.wfile.write(part[: srv.cut_after])  # the server goes away mid-answer
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(part)


class RangeServer(http.server.ThreadingHTTPServer):
    """A plain HTTP server of a folder: HEAD, GET and single Range requests.

    ``ranges``: "honour" (206 answers), "ignore" (whole files, 200) or
    "refuse" (416 to any Range). ``cut_after``: a ranged answer longer than
    this many bytes ends after them (the server stops mid-read). ``delay``
    and ``most_in_flight`` show whether requests were sent at once."""

    daemon_threads = True

    def __init__(self, root: Path) -> None:
        super().__init__(("127.0.0.1", 0), _RangeHandler)
        self.root = root
        self.lock = threading.Lock()
        self.log: list[tuple[str, str, Optional[str]]] = []
        self.ranges = "honour"
        self.cut_after: Optional[int] = None
        self.delay = 0.0  # seconds each answer waits, so that requests overlap when sent at once
        self.in_flight = 0
        self.most_in_flight = 0  # the most requests answered at one time
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def url(self, name: str) -> str:
        return f"{self.base}/{name}"

    def add(self, local: str | os.PathLike[str], name: Optional[str] = None) -> str:
        """Copies a file into the served folder and returns its URL."""
        target = self.root / (name or os.path.basename(local))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(local, target)
        return self.url(target.relative_to(self.root).as_posix())

    def mark(self) -> int:
        with self.lock:
            return len(self.log)

    def since(self, mark: int) -> list[tuple[str, str, Optional[str]]]:
        with self.lock:
            return self.log[mark:]

    def stop(self) -> None:
        self.shutdown()
        self.server_close()


@pytest.fixture(scope="session")
def _s3_process(tmp_path_factory: pytest.TempPathFactory) -> Iterator[S3Server]:
    why = missing_cloud_packages()
    if why:
        pytest.skip(why)
    server = S3Server(tmp_path_factory.mktemp("s3"))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def s3_server(_s3_process: S3Server) -> Iterator[S3Server]:
    """The session's S3 server with a fresh bucket; restarted if a test stopped it."""
    if _s3_process.proc is None or _s3_process.proc.poll() is not None:
        _s3_process.start()
    _s3_process.new_bucket()
    _s3_process.mark()
    yield _s3_process


@pytest.fixture
def http_server(tmp_path: Path) -> Iterator[RangeServer]:
    why = missing_cloud_packages()
    if why:
        pytest.skip(why)
    (tmp_path / "www").mkdir()
    server = RangeServer(tmp_path / "www")
    yield server
    server.stop()
