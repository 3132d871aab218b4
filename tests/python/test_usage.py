"""Usage metering: the process-wide shot counter, the meter event a flush sends, and what a flush
does with each answer of the billing service, played by a scripted HTTPS server on 127.0.0.1.
Nothing here sends a request anywhere else."""
import re
import threading
import time

import pytest

import velmor_decoder_v3 as vd
from billing_server import Certificates, ScriptedServer
from reentry import Reenter

KEY = "sk_test_51VelmorMeterKeyThatMustNeverShow"
PATH = "/v1/billing/meter_events"
# A loopback port where nothing listens: where a flush would go if a test forgot its server.
NOWHERE = "https://127.0.0.1:9"
REJECTED = "Stripe rejected the meter event (HTTP {}). Check the API key and customer id."
FAILED = "Stripe meter event flush failed after 3 attempts ({}); {} shots remain pending."
OK = (200, b'{"object":"billing.meter_event"}', {})


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certificates(tmp_path_factory.mktemp("billing"))


@pytest.fixture(autouse=True)
def quiet_environment(monkeypatch, certs):
    """No credentials from the machine, and a dead loopback endpoint by default."""
    monkeypatch.delenv("STRIPE_SECRET_KEY", raising=False)
    monkeypatch.delenv("VELMOR_STRIPE_CUSTOMER_ID", raising=False)
    monkeypatch.setenv("VELMOR_STRIPE_API_BASE", NOWHERE)
    monkeypatch.setenv("VELMOR_STRIPE_CA_FILE", certs.ca_file)


@pytest.fixture(autouse=True)
def key_never_shown(capfd, recwarn):
    """Whatever a test does, the key reaches no output and no warning."""
    yield
    out, err = capfd.readouterr()
    assert KEY not in out and KEY not in err
    assert all(KEY not in str(w.message) for w in recwarn)


class Billing:
    def __init__(self, certs, monkeypatch):
        self.certs, self.monkeypatch, self.servers = certs, monkeypatch, []

    def serve(self, *script, certs=None, on_request=None):
        server = ScriptedServer(certs or self.certs, script, on_request=on_request)
        self.servers.append(server)
        return server

    def use(self, server, host="127.0.0.1"):
        self.monkeypatch.setenv("VELMOR_STRIPE_API_BASE", f"https://{host}:{server.port}")

    def drain(self):
        """Empties the process-wide counter through a successful flush."""
        if vd.py_get_accumulated_shots():
            with ScriptedServer(self.certs, [OK]) as server:
                self.use(server)
                vd.py_flush_usage("cus_drain", KEY)
            self.monkeypatch.setenv("VELMOR_STRIPE_API_BASE", NOWHERE)
        assert vd.py_get_accumulated_shots() == 0


@pytest.fixture
def billing(certs, monkeypatch):
    """The counter is process-wide: each test starts and ends with nothing pending."""
    b = Billing(certs, monkeypatch)
    b.drain()
    yield b
    for server in b.servers:
        server.close()
    b.drain()


def assert_secret_free(*things):
    for thing in things:
        if isinstance(thing, BaseException):
            texts = [str(thing), repr(thing), *map(str, thing.args), *getattr(thing, "__notes__", [])]
        else:
            texts = [repr(thing)]
        assert all(KEY not in t for t in texts), texts


def body_fields(request):
    return request.body.decode("ascii").split("&")


# ---------------------------------------------------------------------------
# The counter


def test_docstrings():
    assert vd.py_record_shots.__doc__ == "Python wrapper to record decode shots in telemetry accumulator."
    assert vd.py_get_accumulated_shots.__doc__ == "Python wrapper to get total accumulated shots."
    assert vd.py_flush_usage.__doc__ == (
        "Python wrapper flushing pending usage to Stripe (R4-03).\n\n"
        "`customer_id` falls back to `VELMOR_STRIPE_CUSTOMER_ID`, `api_key` to\n"
        "`STRIPE_SECRET_KEY`. Returns a receipt dict on success; raises\n"
        "`RuntimeError` on failure (shots remain pending for a later retry).")


def test_recorded_shots_accumulate(billing):
    vd.py_record_shots(5)
    vd.py_record_shots(5)
    assert vd.py_get_accumulated_shots() == 10
    vd.py_record_shots(0)
    assert vd.py_get_accumulated_shots() == 10


@pytest.mark.parametrize("first,count", [(2**64 - 1, 2), (2**64 - 1, 1), (10, 2**64 - 1), (2**63, 2**63)])
def test_a_record_that_would_wrap_is_refused(billing, first, count):
    vd.py_record_shots(first)
    with pytest.raises(OverflowError) as info:
        vd.py_record_shots(count)
    assert str(info.value) == f"count {count} would take the pending shots past 2^64 - 1"
    assert info.value.__notes__ == ["while processing 'count'"]
    assert vd.py_get_accumulated_shots() == first
    vd.py_record_shots(2**64 - 1 - first)  # what still fits
    assert vd.py_get_accumulated_shots() == 2**64 - 1


@pytest.mark.parametrize("count,error", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError),
                                         ("5", TypeError), (None, TypeError)])
def test_record_shots_takes_a_u64(billing, count, error):
    vd.py_record_shots(3)
    with pytest.raises(error) as info:
        vd.py_record_shots(count)
    assert info.value.__notes__ == ["while processing 'count'"]
    assert vd.py_get_accumulated_shots() == 3


# ---------------------------------------------------------------------------
# Refusals: checked in this order, before any request, shots untouched.

REFUSALS = [
    # customer_id, api_key, environment, pending, message
    ("   ", KEY + "\n", {}, 7, "customer_id cannot be empty"),
    (None, None, {}, 7, "customer_id cannot be empty"),
    (None, KEY, {"VELMOR_STRIPE_CUSTOMER_ID": " \t "}, 7, "customer_id cannot be empty"),
    ("cus\n", "  ", {}, 7, "Stripe API key cannot be empty (set STRIPE_SECRET_KEY or pass api_key)"),
    ("cus\n", None, {}, 7, "Stripe API key cannot be empty (set STRIPE_SECRET_KEY or pass api_key)"),
    ("cus\n", KEY + "\r\nX-Injected: 1", {}, 7, "Stripe API key contains invalid characters"),
    ("cus", None, {"STRIPE_SECRET_KEY": KEY + "\n"}, 7, "Stripe API key contains invalid characters"),
    ("cus", KEY + "\x7f", {}, 7, "Stripe API key contains invalid characters"),
    # Text no encoding can send: the codec's own error would carry the whole key in its repr.
    ("cus", KEY + "\ud800", {}, 7, "Stripe API key contains invalid characters"),
    ("cus\r\nX-Injected: 1", KEY, {}, 7, "customer_id contains invalid characters"),
    ("cus", KEY, {}, 0, "no pending shots to flush"),
    (None, None, {"VELMOR_STRIPE_CUSTOMER_ID": "cus", "STRIPE_SECRET_KEY": KEY}, 0, "no pending shots to flush"),
]


@pytest.mark.parametrize("customer,key,env,pending,message", REFUSALS)
def test_refusals_send_nothing(billing, monkeypatch, customer, key, env, pending, message):
    server = billing.serve(OK)  # would show any request that slipped through
    billing.use(server)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    vd.py_record_shots(pending)
    with pytest.raises(RuntimeError) as info:
        vd.py_flush_usage(customer, key)
    assert str(info.value) == message
    assert_secret_free(info.value)
    assert vd.py_get_accumulated_shots() == pending
    server.close()
    assert server.requests == [] and server.handshake_failures == 0


@pytest.mark.parametrize("kwargs,note", [({"customer_id": 5, "api_key": KEY}, "customer_id"),
                                         ({"customer_id": "cus", "api_key": b"sk"}, "api_key")])
def test_flush_arguments_are_text(billing, kwargs, note):
    vd.py_record_shots(2)
    with pytest.raises(TypeError) as info:
        vd.py_flush_usage(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert vd.py_get_accumulated_shots() == 2


# ---------------------------------------------------------------------------
# Successful flushes


def test_flush_sends_one_meter_event_and_returns_the_receipt(billing):
    server = billing.serve(OK, OK)
    billing.use(server)
    vd.py_record_shots(5)
    vd.py_record_shots(5)
    before = int(time.time())
    receipt = vd.py_flush_usage(" cus 1 ", KEY)
    after = int(time.time())
    ts = receipt["timestamp"]
    assert list(receipt) == ["event_name", "shots", "timestamp", "attempts", "stripe_response_status"]
    assert receipt == {"event_name": "qec_syndrome_decodes", "shots": 10, "timestamp": ts, "attempts": 1,
                       "stripe_response_status": 200}
    assert before <= ts <= after
    assert vd.py_get_accumulated_shots() == 0
    assert_secret_free(receipt)

    (request,) = server.requests
    assert (request.method, request.path) == ("POST", PATH)
    headers = {k.lower(): v for k, v in request.headers}
    assert headers["authorization"] == f"Bearer {KEY}"
    assert headers["content-type"] == "application/x-www-form-urlencoded"
    assert headers["host"] == f"127.0.0.1:{server.port}"
    assert int(headers["content-length"]) == len(request.body)
    # Field order and encoding; the surrounding spaces of the customer id are sent, as %20.
    first = re.fullmatch(rf"event_name=qec_syndrome_decodes&identifier=velmor-{ts:x}-a-([0-9a-f]{{32}})"
                         rf"&payload\[value\]=10&payload\[stripe_customer_id\]=%20cus%201%20&timestamp={ts}",
                         request.body.decode("ascii"))
    assert first, request.body

    # Each flush draws a fresh identifier.
    vd.py_record_shots(255)
    receipt = vd.py_flush_usage("cus_1", KEY)
    identifier = body_fields(server.requests[1])[1]
    second = re.fullmatch(rf"identifier=velmor-{receipt['timestamp']:x}-ff-([0-9a-f]{{32}})", identifier)
    assert second and second.group(1) != first.group(1)


def test_already_recorded_event_counts_as_success(billing, monkeypatch):
    # The key and customer from the environment; the server named "localhost".
    server = billing.serve((400, b'{"error":{"message":"An event already exists with identifier velmor-1"}}', {}))
    billing.use(server, host="localhost")
    monkeypatch.setenv("STRIPE_SECRET_KEY", KEY)
    monkeypatch.setenv("VELMOR_STRIPE_CUSTOMER_ID", "cus_env")
    vd.py_record_shots(4)
    receipt = vd.py_flush_usage()
    assert (receipt["shots"], receipt["attempts"], receipt["stripe_response_status"]) == (4, 1, 400)
    assert vd.py_get_accumulated_shots() == 0
    (request,) = server.requests
    assert dict(request.headers)["Authorization"] == f"Bearer {KEY}"
    assert body_fields(request)[3] == "payload[stripe_customer_id]=cus_env"


# ---------------------------------------------------------------------------
# Failures: the shots are pending again


@pytest.mark.parametrize("status,body", [
    (401, f'{{"error":{{"message":"Invalid API Key provided: {KEY}"}}}}'.encode()),  # echoes the key
    (400, b'{"error":{"message":"No such customer: cus_1"}}'),
    (404, b""),
    (409, b" " * 65536 + b"already exists with identifier"),  # past the 64 KiB that are read
])
def test_client_error_fails_at_once(billing, status, body):
    server = billing.serve((status, body, {}), OK)
    billing.use(server)
    vd.py_record_shots(6)
    with pytest.raises(RuntimeError) as info:
        vd.py_flush_usage("cus_1", KEY)
    assert str(info.value) == REJECTED.format(status)
    assert_secret_free(info.value)
    assert vd.py_get_accumulated_shots() == 6
    assert len(server.requests) == 1


def test_failed_attempts_restore_the_shots(billing, tmp_path):
    """Three attempts, each followed by its 1, 2 or 4 s sleep. The three flushes run side by side
    (each releases the interpreter lock) so the back-off is waited for once."""
    stranger = Certificates(tmp_path, "stranger")  # a CA the client was not told to trust
    unavailable = billing.serve(*[(503, b'{"error":"try later"}', {})] * 3)
    moved = billing.serve(*[(302, b"", {"Location": "https://127.0.0.1:{port}/elsewhere"})] * 3)
    untrusted = billing.serve(*[OK] * 3, certs=stranger)
    outcomes = {}

    def flush(name):
        try:
            outcomes[name] = vd.py_flush_usage("cus_1", KEY)
        except RuntimeError as e:
            outcomes[name] = e

    threads = []
    for name, server, shots in [("503", unavailable, 5), ("302", moved, 7), ("tls", untrusted, 11)]:
        vd.py_record_shots(shots)
        billing.use(server)
        threads.append(threading.Thread(target=flush, args=(name,)))
        threads[-1].start()
        # Once its server is contacted, the flush has read its endpoint and taken its shots.
        assert server.contacted.wait(30)
    for t in threads:
        t.join()

    assert str(outcomes["503"]) == FAILED.format("attempt 3/3: HTTP status 503", 5)
    assert str(outcomes["302"]) == FAILED.format("attempt 3/3: HTTP status 302 (redirects are not followed)", 7)
    tls = str(outcomes["tls"])
    assert tls.startswith("Stripe meter event flush failed after 3 attempts (attempt 3/3: ")
    assert tls.endswith("); 11 shots remain pending.") and "certificate" in tls
    assert_secret_free(*outcomes.values())
    assert vd.py_get_accumulated_shots() == 5 + 7 + 11
    assert [(r.method, r.path) for r in unavailable.requests] == [("POST", PATH)] * 3
    assert [(r.method, r.path) for r in moved.requests] == [("POST", PATH)] * 3  # never followed
    assert untrusted.requests == [] and untrusted.handshake_failures == 3


# ---------------------------------------------------------------------------
# Concurrency


@pytest.mark.parametrize("answer,during,pending_after", [
    (OK, 3, 3),
    ((401, b"{}", {}), 3, 3 + 20),
    ((401, b"{}", {}), 2**64 - 10, 2**64 - 1),  # no room for the 20 restored: held at the largest count
])
def test_shots_recorded_during_a_flush_are_not_part_of_it(billing, answer, during, pending_after):
    # The server records while the flush waits for its answer (the flush has released the lock).
    server = billing.serve(answer, on_request=lambda: vd.py_record_shots(during))
    billing.use(server)
    vd.py_record_shots(20)
    if answer is OK:
        assert vd.py_flush_usage("cus_1", KEY)["shots"] == 20
    else:
        with pytest.raises(RuntimeError, match=re.escape(REJECTED.format(401))):
            vd.py_flush_usage("cus_1", KEY)
    assert body_fields(server.requests[0])[2] == "payload[value]=20"
    assert vd.py_get_accumulated_shots() == pending_after  # a failed flush adds its shots back on top


def test_flush_inside_a_recording_takes_what_was_pending_before_it(billing):
    server = billing.serve(OK)
    billing.use(server)
    vd.py_record_shots(4)
    count = Reenter(5, lambda: vd.py_flush_usage("cus_1", KEY))  # flushes while `count` is converted
    vd.py_record_shots(count)
    assert count.seen["shots"] == 4
    assert vd.py_get_accumulated_shots() == 5


def test_recording_while_flushing_loses_and_doubles_nothing(billing):
    server = billing.serve(*[OK] * 10)
    billing.use(server)
    recorded, receipts, errors = [], [], []
    go = threading.Barrier(6)

    def record(seed):
        go.wait()
        total = 0
        for i in range(3000):
            n = (seed + i) % 4
            vd.py_record_shots(n)
            total += n
        recorded.append(total)

    def flush():
        go.wait()
        for _ in range(5):
            try:
                receipts.append(vd.py_flush_usage("cus_1", KEY))
            except RuntimeError as e:
                if str(e) != "no pending shots to flush":
                    errors.append(e)

    threads = [threading.Thread(target=record, args=(s,)) for s in range(4)]
    threads += [threading.Thread(target=flush) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    flushed = sum(r["shots"] for r in receipts)
    assert flushed + vd.py_get_accumulated_shots() == sum(recorded)
    # The server was sent exactly the shots the receipts report: disjoint counts, none twice.
    sent = [int(body_fields(r)[2].split("=")[1]) for r in server.requests]
    assert sorted(sent) == sorted(r["shots"] for r in receipts)
