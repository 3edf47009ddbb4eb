"""The governance hub: services upload their signed trails, the hub verifies
what is new on arrival, stores it and shows it.

* :mod:`tarvex.hub.storage`: the database (SQLite file or PostgreSQL).
* :mod:`tarvex.hub.ingest`: upload signatures and trail verification.
* :mod:`tarvex.hub.server`: the ASGI application (``tarvex hub serve``).
* :mod:`tarvex.hub.pusher`: the uploader of a service (``tarvex hub push``).
* :mod:`tarvex.hub.queries` and :mod:`tarvex.hub.dashboard`: what viewers see.
"""
