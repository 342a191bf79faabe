"""Steady client traffic against a real nginx, and the tables it should give.

Shared by the tests that run the job on a log nginx is still writing
(live_log_test.py, rotation_test.py). Accounted responses are whole multiples
of 32 KiB, so that every amount is exact at five decimals and the sum of many
runs equals the sum of the traffic.
"""

import os
import sqlite3
import threading
import time

import real_nginx_test as e2e

FEEDS = [b"cam7.stream", b"lobby.stream", b"cam.stream2.stream"]
USERS = [b"user_id=42", b"user_id=0042", b"user_id=7", b"session=9&user_id=1000001", b""]
SIZES = {b"q32": 32768, b"q64": 65536, b"m1": e2e.MIB}


def add_exact_files(root, feeds=FEEDS):
    for feed in feeds:
        for name, size in SIZES.items():
            path = os.path.join(root, "live/segments", feed.decode(), "segments_index", name.decode())
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"s" * size)


def joined_query(*parts):
    return b"&".join(p for p in parts if p)


def exact_request(traffic, extra=b""):
    """One request of the steady mix: mostly accounted segment fetches, some
    below the threshold, HEADs and other files; `extra` joins the query."""
    t = traffic
    r = t.rng.random()
    feed, query = t.pick(FEEDS), joined_query(t.pick(USERS), extra)
    if r < 0.75:
        name = t.pick(list(SIZES))
        return t.get(feed, name, query, ua=t.ua(), expect_len=SIZES[name])
    if r < 0.85:
        return t.get(feed, b"s149", query, ua=t.ua(), expect_len=149)
    if r < 0.92:
        path = e2e.segment_path(feed, b"q32")
        return e2e.Request("HEAD", b"HEAD", e2e.with_query(path, query), ua=t.ua(), expect_len=0)
    return e2e.Request("GET other file", b"GET", e2e.with_query(b"/index.html", query), expect_len=612)


class Sender(threading.Thread):
    """Sends requests one after the other until stopped; keeps each one sent."""

    def __init__(self, client, traffic, sent, make_request=exact_request, pause=0.004):
        super().__init__(daemon=True)
        self.client, self.traffic, self.sent = client, traffic, sent
        self.make_request, self.pause = make_request, pause
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.sent.append(self.client.send(self.make_request(self.traffic)))
                time.sleep(self.pause)
        except Exception as error:  # reported by the main thread
            self.error = error

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)
        if self.error:
            raise self.error


def totals(requests, mode):
    """MiB per (feed, user) that these requests should bill."""
    out = {}
    for (feed, user), size in e2e.sums(requests, mode).items():
        out[(feed, user)] = out.get((feed, user), 0.0) + size / e2e.MIB
    return out


def rows_by_pair(database):
    """ndvr per (feed, user), over every date (a run may cross midnight UTC)."""
    out = {}
    with sqlite3.connect(database) as db:
        for feed, user, hls, ndvr, ws in db.execute(
                "SELECT feed_name, user_id, hls, ndvr, ws FROM trafficConsumption"):
            assert hls == 0.0 and ws == 0.0
            out[(feed, user)] = out.get((feed, user), 0.0) + ndvr
    return out
