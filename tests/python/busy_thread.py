"""Source text for scripts run in a subprocess: a daemon thread that calls the script's `call()`
over and over, and waits until its first call has returned (imports and pools are warm)."""

DAEMON_LOOP = """
started = threading.Event()
def loop():
    while True:
        call()
        started.set()
threading.Thread(target=loop, daemon=True).start()
started.wait()
"""
